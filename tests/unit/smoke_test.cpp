// Keeps the test executable non-empty, and proves the toolchain, GoogleTest
// and the language level are wired up before any subsystem has tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace {

TEST(Smoke, BuildsWithCxx23AndGoogleTest) {
    static_assert(__cplusplus >= 202100L, "the project is built as C++23");

    const std::expected<int, std::string> value = 42;
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 42);

    const std::vector<int> digits{1, 2, 3};
    EXPECT_THAT(digits, ::testing::ElementsAre(1, 2, 3));
}

}  // namespace
