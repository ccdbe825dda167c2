// The generic value: which number form each C++ number becomes, non-finite
// floats as null, and objects that hold each key once in byte order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace {

// Exercises the generic JSON value by its results: the kind a C++ number turns into, how an object
// orders and replaces its keys, and what member lookup answers. Objects are built by several
// routes (one set at a time, from a vector of members, from a braced list, from separate members),
// and the routes are held to the same outcome. Reading the keys back by iteration shows both their
// order and any repeat, which lookup alone would not. Each test builds its own values, so the
// tests can run in any order.
std::vector<std::string> keys_of(const json::Object& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object) keys.push_back(key);
    return keys;
}

TEST(JsonValue, NumbersTakeTheFormOfTheirSign) {
    struct Case {
        json::Value value;
        json::Kind kind;
    };
    // The sign of the value picks the integer form, not the signedness of the C++ type: a signed 7
    // is U64 and only negative integers are I64. A double stays F64 even when it is whole or
    // negative zero.
    const Case cases[] = {
        {json::Value(0), json::Kind::U64},
        {json::Value(7), json::Kind::U64},
        {json::Value(7L), json::Kind::U64},
        {json::Value(7LL), json::Kind::U64},
        {json::Value(7U), json::Kind::U64},
        {json::Value(std::numeric_limits<std::uint64_t>::max()), json::Kind::U64},
        {json::Value(-7), json::Kind::I64},
        {json::Value(std::numeric_limits<std::int64_t>::min()), json::Kind::I64},
        {json::Value(7.0), json::Kind::F64},
        {json::Value(-0.0), json::Kind::F64},
        {json::Value(std::numeric_limits<double>::quiet_NaN()), json::Kind::Null},
        {json::Value(std::numeric_limits<double>::infinity()), json::Kind::Null},
        {json::Value(-std::numeric_limits<double>::infinity()), json::Kind::Null},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.kind(), c.kind);
    }
    // The same number in another form is another value.
    EXPECT_NE(json::Value(1), json::Value(1.0));
    // A signed 7 and an unsigned 7 are both stored as U64, so they compare equal.
    EXPECT_EQ(json::Value(7), json::Value(7ULL));
}

TEST(JsonValue, ObjectKeepsEachKeyOnceInByteOrder) {
    json::Object object;
    object.set("b", 1);
    object.set("a", 2);
    object.set("B", 3);
    object.set("ab", 4);
    // Byte order puts "B" (0x42) before "a" (0x61), and "a" before "ab" because a prefix comes
    // first.
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"B", "a", "ab", "b"}));

    // Setting a present key may change the kind of its value, here from number to string. The
    // returned reference is to the value now held, and the size stays 4.
    json::Value& replaced = object.set("a", "two");
    EXPECT_EQ(replaced, json::Value("two"));
    EXPECT_EQ(object.size(), 4U);
    ASSERT_NE(object.find("a"), nullptr);
    EXPECT_EQ(*object.find("a"), json::Value("two"));
    EXPECT_EQ(object.find("A"), nullptr);
    EXPECT_TRUE(object.contains("ab"));

    EXPECT_TRUE(object.erase("ab"));
    // Erasing reports whether the key was there, so the second call answers false.
    EXPECT_FALSE(object.erase("ab"));
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(JsonValue, BuildingFromMembersSortsAndKeepsTheLastOfARepeatedKey) {
    std::vector<json::Member> members;
    members.emplace_back("c", 1);
    members.emplace_back("a", 2);
    members.emplace_back("c", 3);
    members.emplace_back("b", 4);
    members.emplace_back("a", 5);
    members.emplace_back("c", 6);
    // Of c:1, a:2, c:3, b:4, a:5, c:6 there remain a:5, b:4 and c:6. Sorting must therefore not
    // lose the order in which equal keys were given.
    const json::Object object = json::Object::from_members(std::move(members));
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*object.find("a"), json::Value(5));
    EXPECT_EQ(*object.find("c"), json::Value(6));

    const json::Object listed{{"y", 1}, {"x", 2}, {"y", 3}};
    EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*listed.find("y"), json::Value(3));

    // Objects compare by content, whatever order built them.
    EXPECT_EQ(listed, (json::Object{{"x", 2}, {"y", 3}}));

    // Members given one by one are moved in, not copied, and end up as a
    // braced list has them.
    std::string large(100'000, 'x');
    // The address is taken before the string is moved away. At 100,000 characters the text lives
    // on the heap, so a move keeps this address while a copy would have another one.
    const char* const held = large.data();
    // The large member stands between two "y" members, so it also has to be moved, not copied,
    // while members are sorted and the repeat is dropped.
    const json::Object moved =
        json::object_of(json::Member{"y", 1}, json::Member{"x", std::move(large)}, json::Member{"y", 3});
    EXPECT_EQ(keys_of(moved), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(moved.find("x")->as_string().data(), held);
    EXPECT_EQ(*moved.find("y"), json::Value(3));
}

TEST(JsonValue, MemberLookupThroughAValue) {
    const json::Value value(json::Object{{"k", true}});
    ASSERT_NE(value.find("k"), nullptr);
    EXPECT_EQ(*value.find("k"), json::Value(true));
    EXPECT_EQ(value.find("missing"), nullptr);
    // Lookup on an array or a string answers null, so callers need not check the kind first.
    EXPECT_EQ(json::Value(json::Array{1}).find("k"), nullptr);
    EXPECT_EQ(json::Value("k").find("k"), nullptr);
}

// Flags and texts read from loosely shaped payloads: only the exact type
// counts, so a "true" string or a 1 never switches anything on.
TEST(JsonValue, TypedMemberLookupTakesOnlyTheExactType) {
    const json::Value value(json::Object{{"yes", true}, {"no", false}, {"text", "true"}, {"one", 1}});
    const struct {
        std::string_view key;
        bool is_true;
        bool is_string;
    } rows[] = {
        {"yes", true, false}, {"no", false, false}, {"text", false, true}, {"one", false, false}, {"missing", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(value.member_is_true(row.key), row.is_true) << row.key;
        EXPECT_EQ(value.find_string(row.key) != nullptr, row.is_string) << row.key;
    }
    // A key is never taken as an array index: "0" does not reach the first element.
    EXPECT_FALSE(json::Value(json::Array{true}).member_is_true("0"));
    EXPECT_EQ(json::Value("yes").find_string("yes"), nullptr);
}

}  // namespace
