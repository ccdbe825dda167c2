#include <gtest/gtest.h>

#include <array>

#include "json/json.hpp"

namespace {

// An element large enough that a reservation for a hostile length would be
// far beyond the cap.
struct Wide {
    std::array<char, 4096> bytes{};
};

}  // namespace

template <>
struct json::Codec<Wide> {
    static std::string expecting() { return "a wide element"; }
    static bool read_text(TextReader& r, Wide&) { return r.invalid_type("a wide element"); }
    static bool read_value(Value&& v, Wide&, ValueCtx& ctx) {
        if (v.is_null()) return true;
        return ctx.fail("not wide");
    }
    static void write(Writer& w, const Wide&) { w.null(); }
    static Value to_value(const Wide&) { return Value(); }
};

// A list is reserved before its elements are read; the reservation is
// capped at 1 MiB of elements whatever the array's length, so an element
// that fails at once leaves at most that much behind.
TEST(JsonListReserve, ReservationIsCappedAtOneMebibyte) {
    json::Array huge(100000);  // nulls
    huge[0] = json::Value(1);  // the first element fails
    std::vector<Wide> out;
    json::ValueCtx ctx;
    EXPECT_FALSE(json::Codec<std::vector<Wide>>::read_value(json::Value(std::move(huge)), out, ctx));
    EXPECT_EQ(ctx.error, "not wide");
    EXPECT_LE(out.capacity() * sizeof(Wide), std::size_t{1} << 20);
    EXPECT_GE(out.capacity(), (std::size_t{1} << 20) / sizeof(Wide));
}

TEST(JsonListReserve, ShortListsReserveTheirLength) {
    json::Array small(3);
    std::vector<Wide> out;
    json::ValueCtx ctx;
    ASSERT_TRUE(json::Codec<std::vector<Wide>>::read_value(json::Value(std::move(small)), out, ctx));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.capacity(), 3u);
}
