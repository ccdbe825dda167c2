#pragma once
// What the JSON and record tests share: a seeded generator of the values
// that stress the readers and the writer, and a small enumeration with fixed
// names for records made up by a test.
//
// A test's own generator derives from Gen and builds its records from these
// pieces; a fixed seed makes every failure repeatable.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"

namespace test_support {

class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t bits() { return rng_(); }
    bool coin() { return (rng_() & 1) != 0; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    // Small counts, the top of the range and random widths.
    std::uint64_t u64() {
        switch (below(4)) {
            case 0: return below(10);
            case 1: return std::numeric_limits<std::uint64_t>::max() - below(3);
            default: return rng_() >> below(64);
        }
    }
    std::uint32_t u32() {
        if (coin()) return std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(below(3));
        return static_cast<std::uint32_t>(u64());
    }

    // Finite doubles: the forms the writer treats specially, plus random bit
    // patterns (subnormals and extremes included).
    double f64() {
        static constexpr double kSpecial[] = {0.0,  -0.0, 0.1,  100.0, 1e15, 1e16, 1.5e-7, 1e-5,
                                              -2.5, 5e-324, std::numeric_limits<double>::max(),
                                              std::numeric_limits<double>::lowest()};
        if (coin()) return kSpecial[below(std::size(kSpecial))];
        for (;;) {
            const double d = std::bit_cast<double>(rng_());
            if (std::isfinite(d)) return d;
        }
    }

    // Valid UTF-8 with the characters that need escaping and some that must
    // not be escaped (a line separator, an escape sequence spelt out).
    std::string text() {
        static constexpr std::string_view kPieces[] = {
            "a",        "key",          " ",  "\"",   "\\",  "/", "\n", "\t", "\r", "\b", "\f", "\x01", "\x1f", "\x7f",
            "\xc3\xa9" /* é */, "\xe2\x98\x83" /* snowman */, "\xf0\x9f\x98\x80" /* emoji */,
            "\xe2\x80\xa8" /* line separator */, "\\u0041", "{}", "[1,", "null"};
        std::string out;
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
        return out;
    }

    json::Value value(int depth = 3) {
        switch (below(depth > 0 ? 8 : 6)) {
            case 0: return json::Value();
            case 1: return json::Value(coin());
            case 2: return json::Value(u64());
            case 3: return json::Value(-1 - static_cast<long long>(rng_() >> (1 + below(63))));
            case 4: return json::Value(f64());
            case 5: return json::Value(text());
            case 6: {
                json::Array arr;
                for (std::size_t i = below(4); i > 0; --i) arr.push_back(value(depth - 1));
                return json::Value(std::move(arr));
            }
            default: {
                std::vector<json::Member> members;
                for (std::size_t i = below(4); i > 0; --i) members.emplace_back(text(), value(depth - 1));
                return json::Value(json::Object::from_members(std::move(members)));
            }
        }
    }

    // Absent half the time; T names the optional's type where make() gives
    // something that only converts to it.
    template <class T = void, class F>
    auto maybe(F&& make) {
        using V = std::conditional_t<std::is_void_v<T>, decltype(make()), T>;
        if (coin()) return std::optional<V>();
        return std::optional<V>(make());
    }
    template <class F>
    auto list(F&& make) {
        std::vector<decltype(make())> out;
        for (std::size_t i = below(4); i > 0; --i) out.push_back(make());
        return out;
    }
    std::vector<std::string> texts() {
        return list([&] { return text(); });
    }
    // Any value of an enumeration with fixed names.
    template <class E>
    E pick() {
        return json::EnumSchema<E>::names[below(json::EnumSchema<E>::names.size())].value;
    }

private:
    std::mt19937_64 rng_;
};

enum class TaskMode { Agent, Plan };

}  // namespace test_support

template <>
struct json::EnumSchema<test_support::TaskMode> {
    static constexpr std::array<json::EnumName<test_support::TaskMode>, 2> names{{
        {"agent", test_support::TaskMode::Agent},
        {"plan", test_support::TaskMode::Plan},
    }};
};
