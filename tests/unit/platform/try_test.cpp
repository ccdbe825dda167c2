// VEZ_TRY: an error leaves the function at once and unchanged, a value comes
// out moved (a move-only one too), and the expression runs exactly once.
#include "platform/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Calls {
    int made = 0;
    int checked = 0;
    int after = 0;
};

std::expected<std::unique_ptr<int>, std::string> make(Calls& calls, bool ok) {
    ++calls.made;
    if (!ok) return std::unexpected("make failed");
    return std::make_unique<int>(7);
}

std::expected<void, std::string> check(Calls& calls, bool ok) {
    ++calls.checked;
    if (!ok) return std::unexpected("check failed");
    return {};
}

std::expected<int, std::string> both(Calls& calls, bool check_ok, bool make_ok) {
    VEZ_TRY(check(calls, check_ok));
    std::unique_ptr<int> made = VEZ_TRY(make(calls, make_ok));
    ++calls.after;
    return *made;
}

TEST(Try, PassesTheFirstErrorOnAndYieldsValuesOtherwise) {
    struct Case {
        bool check_ok;
        bool make_ok;
        std::expected<int, std::string> result;
        Calls calls;
    };
    const Case cases[] = {
        {true, true, 7, {1, 1, 1}},
        {false, true, std::unexpected("check failed"), {0, 1, 0}},
        {true, false, std::unexpected("make failed"), {1, 1, 0}},
    };
    for (const Case& c : cases) {
        Calls calls;
        EXPECT_EQ(both(calls, c.check_ok, c.make_ok), c.result);
        EXPECT_EQ(calls.made, c.calls.made);
        EXPECT_EQ(calls.checked, c.calls.checked);
        EXPECT_EQ(calls.after, c.calls.after);
    }
}

// An lvalue is read, not emptied: its value is copied out.
TEST(Try, LeavesAnLvalueWhole) {
    std::expected<std::string, int> held = std::string("kept");
    auto copy = [&]() -> std::expected<std::string, int> { return VEZ_TRY(held) + "!"; };
    EXPECT_EQ(copy(), "kept!");
    EXPECT_EQ(held, "kept");
}

}  // namespace
