#pragma once
// A move-only value in a copyable callable (std::function and thread bodies want copies): every
// copy shares one slot, and the first take empties it.

#include <memory>
#include <optional>
#include <utility>

namespace quilmet::runtime {

template <class T>
class TakeOnce {
public:
    explicit TakeOnce(T value) : slot_(std::make_shared<std::optional<T>>(std::move(value))) {}

    // The value the first time, from any copy; none after. Const as a handle: copies share the slot.
    std::optional<T> take() const { return std::exchange(*slot_, std::nullopt); }

private:
    std::shared_ptr<std::optional<T>> slot_;
};

}  // namespace quilmet::runtime
