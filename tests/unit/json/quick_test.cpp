/*
 * Tries a small record on both reading roads, with a negative number refused from text and an
 * empty array refused from a generic value, then spot-checks how floats are written.
 */
#include <gtest/gtest.h>
#include "json/json.hpp"
#include "json/string_or_strings.hpp"

namespace {
// The unnamed namespace keeps this type apart from the ReadFileInput in record_reader_test.cpp, so
// both can have their own schema.
struct ReadFileInput {
    std::string path;
    std::optional<json::usize> start_line, end_line, max_lines;
};
}
template <> struct json::Schema<ReadFileInput> {
    static constexpr std::string_view name = "ReadFileInput";
    static inline const auto fields = std::make_tuple(
        json::required("path", &ReadFileInput::path),
        json::optional("start_line", &ReadFileInput::start_line),
        json::optional("end_line", &ReadFileInput::end_line),
        json::optional("max_lines", &ReadFileInput::max_lines));
};

TEST(Quick, Basics) {
    // Column 27 is the last digit of -1, where the number ends.
    auto r = json::parse<ReadFileInput>(R"({"path":"a","start_line":-1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected usize at line 1 column 27");
    auto v = json::parse_value("[]");
    auto r2 = json::read<ReadFileInput>(*v);
    EXPECT_EQ(r2.error().to_string(), "invalid length 0, expected struct ReadFileInput with 4 elements");
    EXPECT_EQ(json::format_float(1e16), "1e+16");
    EXPECT_EQ(json::format_float(1.5e-7), "1.5e-7");
    EXPECT_EQ(json::format_float(100.0), "100.0");
    EXPECT_EQ(json::format_float(0.1), "0.1");
    EXPECT_EQ(json::format_float(1.7976931348623157e308), "1.7976931348623157e+308");
}
