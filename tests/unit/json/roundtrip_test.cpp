// Round trips through text: random generic values written compact and
// pretty read back equal, and every finite double reads back bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

// Characters chosen to hit every escaping rule and every UTF-8 length.
const std::vector<std::string> kFragments = {
    "a", "Z", " ", "\"", "\\", "/", "\x7F", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1F",
    "\xC3\xA9", "\xE2\x80\xA8", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "long plain run of text",
};

// One engine feeds every draw, so a seed fixes the whole sequence, and adding or reordering a draw
// changes all the values after it.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    json::Value value(int depth) {
        // At depth 0 only the scalar cases 0 to 5 can be picked, which ends the recursion;
        // value(4) therefore nests containers at most four deep.
        const int kinds = depth > 0 ? 8 : 6;
        switch (pick(kinds)) {
            case 0: return json::Value();
            case 1: return json::Value(pick(2) == 1);
            case 2: return json::Value(static_cast<unsigned long long>(rng_()));
            // Forcing the top bit on makes the signed result always negative, from -2^63 to -1,
            // while case 2 covers the full unsigned range.
            case 3: return json::Value(static_cast<long long>(rng_() | (std::uint64_t{1} << 63)));
            case 4: return json::Value(finite_double());
            case 5: return json::Value(text());
            case 6: {
                json::Array array;
                const int n = pick(5);
                for (int i = 0; i < n; ++i) array.push_back(value(depth - 1));
                return json::Value(std::move(array));
            }
            default: {
                std::vector<json::Member> members;
                const int n = pick(5);
                // Keys may repeat within one object, as text() returns an empty string about one
                // time in six.
                for (int i = 0; i < n; ++i) members.emplace_back(text(), value(depth - 1));
                return json::Value(json::Object::from_members(std::move(members)));
            }
        }
    }

    double finite_double() {
        for (;;) {
            // Drawing raw bits instead of a magnitude reaches every exponent, subnormals and both
            // signs. Patterns with all exponent bits set are infinities or NaNs, about 1 in 2048,
            // and are drawn again.
            const double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
            if (std::isfinite(d)) return d;
        }
    }

    // Joins zero to five whole fragments, so a multi-byte UTF-8 sequence is never split.
    std::string text() {
        std::string out;
        const int n = pick(6);
        for (int i = 0; i < n; ++i) {
            out += kFragments[static_cast<std::size_t>(pick(static_cast<int>(kFragments.size())))];
        }
        return out;
    }

private:
    // Returns 0 to n - 1; n must be positive, since zero would divide by zero.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

    std::mt19937_64 rng_;
};

TEST(JsonRoundTrip, RandomValuesReadBackEqualFromBothLayouts) {
    Generator gen(20240611);
    for (int i = 0; i < 500; ++i) {
        const json::Value original = gen.value(4);
        for (const auto& text : {json::write_compact(original), json::write_pretty(original)}) {
            const auto back = json::parse_value(text);
            ASSERT_TRUE(back) << text << "\n" << back.error().to_string();
            ASSERT_EQ(*back, original) << text;
            // Equal values write equal texts, so the kinds survived too.
            ASSERT_EQ(json::write_compact(*back), json::write_compact(original));
        }
    }
}

TEST(JsonRoundTrip, EveryFiniteDoubleReadsBackBitForBit) {
    Generator gen(7);
    // These are the edges: both zeros, the smallest and largest subnormals, the largest finite
    // double, and 2^53 + 1, which the literal itself rounds to 9007199254740992.
    std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 1.7976931348623157e308,
                                  0.1, 1e15, 1e16, 9007199254740993.0, 123456789.0};
    for (int i = 0; i < 20000; ++i) values.push_back(gen.finite_double());
    for (const double d : values) {
        const std::string text = json::write_compact(json::Value(d));
        const auto back = json::parse_value(text);
        ASSERT_TRUE(back) << text;
        // Whole numbers such as 123456789.0 must still come back as F64, not as an integer kind.
        ASSERT_EQ(back->kind(), json::Kind::F64) << text;
        // Comparing bits catches a lost sign on zero, because 0.0 == -0.0 is true.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_f64()), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

}  // namespace
