#pragma once
// Unsigned arithmetic that stops at the type's bounds instead of wrapping
// around: counters, token estimates and byte totals that must never turn
// small by overflowing.

#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>

namespace platform {

// The second operand takes the first one's type, so a literal or a count of
// another width can be added without a cast.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, std::type_identity_t<T> b) {
    T sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
    return a < b ? T{0} : static_cast<T>(a - b);
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
    T product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

template <std::unsigned_integral T>
constexpr void saturating_increment(T& counter) {
    counter = saturating_add(counter, T{1});
}

// Adds a reported amount to a running total; an absent total counts as 0,
// and an absent amount leaves the total as it is (absent stays absent).
template <std::unsigned_integral T>
constexpr void add_reported(std::optional<T>& total, const std::optional<T>& amount) {
    if (amount) total = saturating_add(total.value_or(0), *amount);
}

}  // namespace platform
