/*
 * Holds either a value or an error in one object, so that a failure travels back as an ordinary
 * return value. A function returns a plain value for success or wraps its error with `err(...)`,
 * and both convert implicitly to the declared return type. The caller tests the result before
 * reading either side, or chains steps with `map`, `map_error` and `and_then`, which consume the
 * result and pass the side they don't handle through. Success without a value has its own
 * specialisation, which stores just an optional error.
 */
#pragma once
// A value or an error, the way every fallible operation of the agent reports its outcome.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quilmet {

// Marks its content as the failure side, so a result whose value and error have the same type,
// such as two strings, is still unambiguous.
template <class E>
struct Err {
    E error;
};

// Decay turns a string literal into a `const char*`, so `err("x")` can initialise a result whose
// error is a `std::string`.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct OkTag {};
inline constexpr OkTag ok{};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Excluding Result itself keeps this greedy template from beating the copy constructor when
    // the source is a non-const lvalue.
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                   !std::is_same_v<std::decay_t<U>, Result> &&
                                   !std::is_same_v<std::decay_t<U>, std::in_place_index_t<1>>,
                               int> = 0>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(implicit)
    // Accepts an error of another type as long as E can be constructed from it.
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT(implicit)

    bool has_value() const noexcept { return v_.index() == 0; }
    bool is_ok() const noexcept { return has_value(); }
    bool is_err() const noexcept { return !has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    // The assert disappears under NDEBUG; reading the wrong side then throws
    // `std::bad_variant_access`.
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // The cast is needed because `*this` is an lvalue even here, and would select the copying-side
    // overload.
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    // The fallback is an ordinary argument, so it is evaluated even when a value is present.
    template <class U>
    T value_or(U&& fallback) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(fallback)); }
    template <class U>
    T value_or(U&& fallback) && {
        return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Drops the error: a failure becomes an empty optional.
    std::optional<T> ok_value() && {
        if (has_value()) return std::move(*this).value();
        return std::nullopt;
    }

    // f(T) -> U gives Result<U, E>.
    template <class F>
    auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
        using U = std::invoke_result_t<F, T&&>;
        if (!has_value()) return Err<E>{std::move(*this).error()};
        // A void call yields nothing to store, so `f` runs first and an empty success is returned.
        if constexpr (std::is_void_v<U>) {
            f(std::move(*this).value());
            return Result<void, E>{};
        } else {
            return Result<U, E>(f(std::move(*this).value()));
        }
    }

    // f(E) -> G gives Result<T, G>.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        using G = std::invoke_result_t<F, E&&>;
        if (has_value()) return Result<T, G>(std::move(*this).value());
        return Err<G>{f(std::move(*this).error())};
    }

    // f(T) -> Result<U, E>.
    template <class F>
    auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
        // `f` is skipped on failure; its return type must be constructible from `Err<E>`.
        if (!has_value()) return Err<E>{std::move(*this).error()};
        return f(std::move(*this).value());
    }

    // The variant compares the side before the content, so with int on both sides a value 1
    // differs from an error 1.
    friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

private:
    std::variant<T, E> v_;
};

// A variant cannot hold void, so the state is inverted here: an empty optional means success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(OkTag) {}  // NOLINT(implicit)
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> e) : e_(std::move(e.error)) {}  // NOLINT(implicit)

    bool has_value() const noexcept { return !e_.has_value(); }
    bool is_ok() const noexcept { return has_value(); }
    bool is_err() const noexcept { return !has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    // Check for failure first: without the assert, dereferencing an empty optional is undefined
    // behaviour.
    E& error() & { assert(!has_value()); return *e_; }
    const E& error() const& { assert(!has_value()); return *e_; }
    E&& error() && { assert(!has_value()); return std::move(*e_); }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        using G = std::invoke_result_t<F, E&&>;
        if (has_value()) return Result<void, G>{};
        return Err<G>{f(std::move(*e_))};
    }

    // `f` takes no argument, as there is no value to hand on.
    template <class F>
    auto and_then(F&& f) && -> std::invoke_result_t<F> {
        if (!has_value()) return Err<E>{std::move(*e_)};
        return f();
    }

    friend bool operator==(const Result& a, const Result& b) { return a.e_ == b.e_; }

private:
    std::optional<E> e_;
};

}  // namespace quilmet

// Propagates the error of a Result-returning expression; otherwise yields nothing.
#define QUILMET_TRY_VOID(expr)                                       \
    do {                                                             \
        auto quilmet_try_r_ = (expr);                                \
        if (!quilmet_try_r_) return ::quilmet::err(std::move(quilmet_try_r_).error()); \
    } while (0)
