#pragma once
// One visitor out of several lambdas, for std::visit over the records' variants.

namespace quilmet::core::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quilmet::core::detail
