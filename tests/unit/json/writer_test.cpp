// The writer: compact and pretty layouts, string escaping, number forms,
// generic objects in key order, and records written directly (declaration
// order) versus turned into a generic value first (key order), with each
// member's rule for an absent or empty value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "support/record_samples.hpp"

namespace {

using test_support::TaskMode;

// Compares the text the writer produces, byte for byte, with expected JSON in compact and pretty
// layout, and checks that the size functions predict the length of that text. Input reaches the
// writer by three routes: generic values, direct calls on a Writer, and the two record types
// below, whose Schema specialisations name their members. A record written directly keeps the
// order of its schema, while one turned into a generic value first comes out sorted by key. The
// string tests place escapes around block edges, because long strings are scanned several bytes at
// a time. The last test parses written records back and compares them member by member.
struct Settings {
    std::uint32_t version = 1;
    std::string model_id = "m";
    TaskMode task_mode = TaskMode::Plan;
    std::optional<std::uint32_t> max_steps;  // left out when absent
    std::optional<std::string> note;         // null when absent
    std::vector<std::string> tags;           // left out when empty
    std::optional<double> ratio;             // null when absent
};

struct Envelope {
    std::string zeta;
    Settings settings;
    std::map<std::string, std::int64_t> counts;
};

}  // namespace

// The unnamed namespace is closed around the specialisations because a template of namespace json
// can only be specialised in a namespace that encloses it. They must also come before the first
// use of the record with the library.
template <>
struct json::Schema<Settings> {
    using R = Settings;
    static constexpr std::string_view name = "Settings";
    // The order of this tuple is the order of members in directly written text, and the strings
    // are the keys. An empty optional is written as null unless omit_if_absent is given, so
    // max_steps vanishes where note and ratio show null.
    static constexpr auto fields = std::make_tuple(
        json::required("version", &R::version),
        json::required("model_id", &R::model_id),
        json::required("task_mode", &R::task_mode),
        json::optional("max_steps", &R::max_steps).omit_if_absent(),
        json::optional("note", &R::note),
        json::defaulted("tags", &R::tags).omit_if_empty(),
        json::optional("ratio", &R::ratio));
};

// Nests a record and a map, so one write covers a schema inside a schema. The keys are
// deliberately out of byte order, which makes the two routes give different texts.
template <>
struct json::Schema<Envelope> {
    using R = Envelope;
    static constexpr std::string_view name = "Envelope";
    static constexpr auto fields = std::make_tuple(
        json::required("zeta", &R::zeta),
        json::required("settings", &R::settings),
        json::required("counts", &R::counts));
};

namespace {

using namespace std::literals;

// Shortens nested expected values. It goes through json::Object, so members are sorted and a
// repeated key keeps its last value.
json::Value object(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

TEST(JsonWriter, CompactAndPrettyLayouts) {
    struct Case {
        json::Value value;
        std::string_view compact;
        std::string_view pretty;
    };
    // Pretty layout indents two spaces a level, so the 2 inside three arrays stands after six
    // spaces. Empty arrays and objects stay closed on one line at any depth.
    const Case cases[] = {
        {object({}), "{}", "{}"},
        {json::Value(json::Array{}), "[]", "[]"},
        {object({{"a", 1}}), R"({"a":1})", "{\n  \"a\": 1\n}"},
        {object({{"a", json::Array{}}}), R"({"a":[]})", "{\n  \"a\": []\n}"},
        {json::Value(json::Array{1, "x", nullptr, true}), R"([1,"x",null,true])",
         "[\n  1,\n  \"x\",\n  null,\n  true\n]"},
        {object({{"a", json::Array{1, object({{"b", object({})}})}}, {"c", object({{"d", false}})}}),
         R"({"a":[1,{"b":{}}],"c":{"d":false}})",
         "{\n"
         "  \"a\": [\n"
         "    1,\n"
         "    {\n"
         "      \"b\": {}\n"
         "    }\n"
         "  ],\n"
         "  \"c\": {\n"
         "    \"d\": false\n"
         "  }\n"
         "}"},
        {json::Value(json::Array{json::Value(json::Array{}), json::Value(json::Array{json::Value(json::Array{2})})}),
         "[[],[[2]]]",
         "[\n  [],\n  [\n    [\n      2\n    ]\n  ]\n]"},
        {json::Value("x"), R"("x")", R"("x")"},
        {json::Value(), "null", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write_compact(c.value), c.compact);
        EXPECT_EQ(json::write_pretty(c.value), c.pretty);
    }
}

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The sv suffix matters for the zero byte: "\0"sv has length 1, while a plain C string would
    // end there and test the empty string.
    static constexpr Case kCases[] = {
        {"\""sv, R"("\"")"},
        {"\\"sv, R"("\\")"},
        {"\b\f\n\r\t"sv, R"("\b\f\n\r\t")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01"sv, R"("\u0001")"},
        {"\x1B"sv, R"("\u001b")"},
        {"\x1F"sv, R"("\u001f")"},
        // Written as they are: the solidus, DEL and everything above ASCII.
        {"/"sv, R"("/")"},
        {"\x7F"sv, "\"\x7F\""},
        {"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"sv, "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
        {"line\n\ttab \"q\" back\\ \x01 \xC3\xA9"sv, R"("line\n\ttab \"q\" back\\ \u0001 )" "\xC3\xA9\""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(json::write_compact(json::Value(std::string(c.text))), c.expected);
        // The size includes both quotes: a lone quote character gives 4 bytes (two quotes, a
        // backslash and the character), and the byte 0x01 gives 8.
        EXPECT_EQ(json::quoted_size(c.text), c.expected.size()) << c.expected;
        // Keys follow the same rule.
        EXPECT_EQ(json::write_compact(object({{std::string(c.text), 1}})), "{" + std::string(c.expected) + ":1}");
    }
}

// Keys are written as strings are, first or after another member, whatever
// room the writer's buffer has left.
TEST(JsonWriter, KeysAreQuotedAsStringsAtEveryPlaceAndRoom) {
    // Lengths 15, 16 and 17 straddle a sixteen-byte block. With 15 letters before it the newline
    // is the last byte of the first block, and with 16 before it the backslash is the first byte
    // after it.
    const std::vector<std::string> keys = {"",          "k",          std::string(15, 'k'), std::string(16, 'k'),
                                           std::string(17, 'k'), "a\"b",       std::string(15, 'k') + "\n",
                                           "\x01",      "caf\xC3\xA9", std::string(16, 'k') + "\\"};
    for (const std::string& first : keys) {
        // The pairs include a key with itself. The writer puts both members out as told; merging
        // repeated keys is the work of json::Object, not of the writer.
        for (const std::string& second : keys) {
            const std::string expected = "{" + json::write_compact(json::Value(first)) + ":1," +
                                         json::write_compact(json::Value(second)) + ":2}";
            // The starting capacity runs from 0 to 45 in steps of 5, so the text outgrows its
            // buffer at different points: before a key, inside one, or not at all. The result must
            // not depend on it.
            for (std::size_t room = 0; room < 48; room += 5) {
                std::string buffer;
                buffer.reserve(room);
                // The writer takes over the empty string together with its reserved room and
                // appends to it. Colons and commas come from the writer; the calls only have to
                // alternate key and value between begin and end.
                json::Writer w(json::Layout::Compact, std::move(buffer));
                w.begin_object();
                w.key(first);
                w.u64(1);
                w.key(second);
                w.u64(2);
                w.end_object();
                EXPECT_EQ(w.text(), expected) << "room " << room;
            }
        }
    }
}

TEST(JsonWriter, EscapesAreFoundAtEveryOffsetInALongString) {
    // Long strings are scanned several bytes at a time; bytes just past the
    // escaped ranges (space, DEL, non-ASCII) must go out as they are.
    const std::pair<char, std::string_view> kBytes[] = {
        {'\x01', "\\u0001"sv}, {'\x1F', "\\u001f"sv}, {'"', "\\\""sv}, {'\\', "\\\\"sv}, {'\n', "\\n"sv},
        {' ', " "sv},          {'\x7F', "\x7F"sv},      {'\x80', "\x80"sv}, {'\xFF', "\xFF"sv}};
    // Forty bytes hold two blocks of sixteen and a rest of eight, so the offsets cover full blocks
    // as well as the tail.
    constexpr std::size_t kLength = 40;
    for (std::size_t at = 0; at < kLength; ++at) {
        // 0x80 and 0xFF are not valid UTF-8 on their own, yet they are expected unchanged: writing
        // a string neither checks nor repairs its encoding.
        for (const auto& [byte, escaped] : kBytes) {
            std::string text(kLength, 'a');
            text[at] = byte;
            // One byte of the forty is replaced, so 39 letters remain. A newline at offset 3 gives
            // 3 + 2 + 36 characters and two quotes, 43 in all.
            const std::string expected =
                "\"" + std::string(at, 'a') + std::string(escaped) + std::string(kLength - 1 - at, 'a') + "\"";
            EXPECT_EQ(json::write_compact(json::Value(text)), expected) << "offset " << at;
            EXPECT_EQ(json::quoted_size(text), expected.size()) << "offset " << at;
        }
        // Escapes side by side, and one in every byte from there on.
        std::string dense(kLength, 'a');
        // From here on each byte doubles in size. With at = 38 the text is 38 letters, two escapes
        // of 2 bytes and the quotes, 44 bytes; with at = 0 it is 82.
        std::fill(dense.begin() + static_cast<std::ptrdiff_t>(at), dense.end(), '\n');
        std::string expected = "\"" + std::string(at, 'a');
        for (std::size_t i = at; i < kLength; ++i) expected += "\\n";
        expected += '"';
        EXPECT_EQ(json::write_compact(json::Value(dense)), expected) << "from " << at;
        EXPECT_EQ(json::quoted_size(dense), expected.size()) << "from " << at;
    }
}

TEST(JsonWriter, QuotedSizeIsTheSizeOfTheQuotedFormForEveryByte) {
    // Escapes are counted by kind sixteen bytes at a time: each byte value
    // alone, among plain text, filling whole blocks, and beside the other
    // kinds of escape.
    for (int byte = 0; byte < 256; ++byte) {
        // Values from 128 up may turn negative where char is signed, but the byte stays the same.
        // Code that compares such a char with 0x20 without making it unsigned would take it for a
        // control character.
        const char c = static_cast<char>(byte);
        // 33 copies fill two blocks of sixteen and leave one byte over, so the block count and the
        // tail count must add up. For 0x01 that is 33 * 6 + 2 = 200 bytes, for a newline 33 * 2 +
        // 2 = 68.
        for (const std::string& text : {std::string(1, c), std::string(20, 'a') + c + std::string(20, c),
                                        std::string(33, c), std::string(7, c) + "\"\\\n\x01" + std::string(9, c)}) {
            // The writer itself is the yardstick, so this shows only that size and text agree.
            // That the text is right is settled by the escaping tests above.
            EXPECT_EQ(json::quoted_size(text), json::write_compact(json::Value(text)).size()) << "byte " << byte;
        }
    }
}

TEST(JsonWriter, TwiceQuotedSizeIsTheSizeOfTheQuotedFormQuotedAgain) {
    // Every byte value, alone and among plain text, where the scan takes
    // several bytes at a time.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        for (const std::string& text :
             {std::string(1, c), std::string(20, 'a') + c + std::string(20, c), std::string(33, c)}) {
            const std::string once = json::write_compact(json::Value(text));
            // The second quoting escapes the quotes and backslashes of the first. A newline
            // becomes 4 bytes once quoted; its two quotes and its backslash then double and new
            // quotes are added, 2 + 2 + 1 + 2 + 2 = 9.
            EXPECT_EQ(json::twice_quoted_size(text), json::quoted_size(once)) << "byte " << byte;
        }
    }
    // An empty string is two quotes after the first pass; both are escaped and quoted again,
    // giving 6.
    EXPECT_EQ(json::twice_quoted_size(""), json::quoted_size(R"("")"));
}

TEST(JsonWriter, CompactSizeIsTheLengthOfTheCompactText) {
    // Covers each source of length: fixed words, digits and signs, float notation, escapes, and
    // the punctuation of empty and nested containers. Infinity counts as the 4 bytes of null. The
    // last value is parsed from text to get deep nesting and an escaped key.
    const json::Value kValues[] = {
        json::Value(),
        json::Value(true),
        json::Value(false),
        json::Value(0),
        json::Value(18446744073709551615ULL),
        json::Value(std::numeric_limits<long long>::min()),
        json::Value(-7),
        json::Value(0.1),
        json::Value(-1.5e-7),
        json::Value(1e16),
        json::Value(std::numeric_limits<double>::infinity()),
        json::Value("tab\t \"quoted\" \x01 caf\xC3\xA9"),
        json::Value(json::Array{}),
        json::Value(json::Object{}),
        json::Value(json::Array{json::Value(1), json::Value("a"), json::Value(json::Array{}), json::Value()}),
        json::parse_value(R"({"a\"b":{"c":[1,-2,3.25,{"d":null,"e":[]}]},"f":"\n","g":{}})").value(),
    };
    for (const json::Value& value : kValues) {
        EXPECT_EQ(json::compact_size(value), json::write_compact(value).size()) << json::write_compact(value);
    }
}

TEST(JsonWriter, Integers) {
    struct Case {
        json::Value value;
        std::string_view expected;
    };
    // The extremes of both 64-bit forms must come out digit for digit. Passing them through a
    // double, with its 53 bits of precision, would round them.
    const Case cases[] = {
        {json::Value(0), "0"},
        {json::Value(-1), "-1"},
        {json::Value(18446744073709551615ULL), "18446744073709551615"},
        {json::Value(std::numeric_limits<long long>::min()), "-9223372036854775808"},
        {json::Value(4294967295U), "4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write_compact(c.value), c.expected);
    }
}

TEST(JsonWriter, FloatsWithTheirNotationAndNonFiniteAsNull) {
    struct Case {
        double value;
        std::string_view expected;
    };
    // Plain notation holds from 0.00001 up to 1e15, while 1e-6 and 1e16 already use an exponent,
    // with a plus sign when it is positive. Whole numbers keep ".0", so the text still shows a
    // float, and negative zero keeps its sign.
    static constexpr Case kCases[] = {
        {100.0, "100.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : kCases) {
        // No generic value stands in between here, so f64 itself has to turn NaN and the
        // infinities into null.
        json::Writer direct;
        direct.f64(c.value);
        EXPECT_EQ(direct.text(), c.expected);
        // A generic value never holds a non-finite number: it holds null.
        EXPECT_EQ(json::write_compact(json::Value(c.value)), c.expected);
    }
    EXPECT_TRUE(json::Value(std::numeric_limits<double>::quiet_NaN()).is_null());
    EXPECT_EQ(json::write_compact(json::Value(json::Array{1.5, std::numeric_limits<double>::infinity()})),
              "[1.5,null]");
}

TEST(JsonWriter, GenericObjectKeysInByteOrder) {
    json::Object added;
    added.set("b", 1);
    added.set("a", 2);
    added.set("B", 3);
    EXPECT_EQ(json::write_compact(json::Value(added)), R"({"B":3,"a":2,"b":1})");

    // A key comes before every longer key that begins with it; bytes compare
    // unsigned, so non-ASCII sorts last.
    json::Object prefixes;
    // 0xC3 is negative as a signed char and would sort before "A" if compared that way. The
    // "a\x01" key checks that the raw byte decides the order, not the backslash of its escaped
    // form, which would put it after "Z" but still among the longer keys.
    for (const char* key : {"ab", "\xC3\xA9", "a", "a\x01", "z", "A"}) prefixes.set(key, 0);
    EXPECT_EQ(json::write_compact(json::Value(prefixes)),
              "{\"A\":0,\"a\":0,\"a\\u0001\":0,\"ab\":0,\"z\":0,\"\xC3\xA9\":0}");

    // Setting a key again replaces its value; the object holds it once.
    added.set("a", "second");
    EXPECT_EQ(json::write_compact(json::Value(added)), R"({"B":3,"a":"second","b":1})");
    EXPECT_EQ(json::write_compact(object({{"k", 1}, {"k", 2}})), R"({"k":2})");
}

TEST(JsonWriter, ListOfValuesAsOneCompactArray) {
    const json::Array values{object({{"b", 1}, {"a", 2}}), "x", json::Value()};
    // A list can be written without wrapping it in a Value first, and the object inside it still
    // has its keys sorted.
    EXPECT_EQ(json::write_compact(values), R"([{"a":2,"b":1},"x",null])");
    EXPECT_EQ(json::write_compact(json::Array{}), "[]");
}

TEST(JsonWriter, RawTextStandsAsOneValue) {
    json::Writer w;
    w.begin_array();
    // The text goes in as it stands, without quotes or escapes, but counts as an element: the
    // comma before 2 is added by the writer.
    w.raw(R"({"pre":"made"})");
    w.u64(2);
    w.end_array();
    EXPECT_EQ(w.text(), R"([{"pre":"made"},2])");
}

TEST(JsonWriter, RecordWrittenDirectlyKeepsDeclarationOrder) {
    Settings bare;
    // Of the four members without content, two are left out and two are null. The omitted ones
    // leave no stray comma behind.
    EXPECT_EQ(json::write_compact(bare), R"({"version":1,"model_id":"m","task_mode":"plan","note":null,"ratio":null})");
    EXPECT_EQ(json::write_pretty(bare),
              "{\n"
              "  \"version\": 1,\n"
              "  \"model_id\": \"m\",\n"
              "  \"task_mode\": \"plan\",\n"
              "  \"note\": null,\n"
              "  \"ratio\": null\n"
              "}");

    Settings full;
    full.max_steps = 5;
    full.note = "n";
    full.tags = {"a", "b"};
    full.ratio = 0.5;
    // Once filled, max_steps and tags appear at their declared places, not at the end.
    EXPECT_EQ(json::write_compact(full),
              R"({"version":1,"model_id":"m","task_mode":"plan","max_steps":5,"note":"n","tags":["a","b"],)"
              R"("ratio":0.5})");
}

TEST(JsonWriter, RecordAsAGenericValueHasItsKeysInByteOrder) {
    Settings bare;
    const json::Value value = json::to_value(bare);
    // The rules for absent members are applied while the value is built, and the object then sorts
    // what is left, so "version" moves from first to last.
    EXPECT_EQ(json::write_compact(value),
              R"({"model_id":"m","note":null,"ratio":null,"task_mode":"plan","version":1})");
    // The omitted members are not there at all.
    EXPECT_FALSE(value.as_object().contains("max_steps"));
    EXPECT_FALSE(value.as_object().contains("tags"));

    Settings full;
    full.max_steps = 5;
    full.note = "n";
    full.tags = {"a"};
    // The optional holds a number, so the member counts as present; NaN becomes null only as a
    // generic value. The lookup below must therefore find it.
    full.ratio = std::numeric_limits<double>::quiet_NaN();
    const json::Value full_value = json::to_value(full);
    EXPECT_EQ(json::write_compact(full_value),
              R"({"max_steps":5,"model_id":"m","note":"n","ratio":null,"tags":["a"],"task_mode":"plan","version":1})");
    // Stops the test when the member is missing, since the next line dereferences the result.
    ASSERT_NE(full_value.find("ratio"), nullptr);
    EXPECT_TRUE(full_value.find("ratio")->is_null());
}

TEST(JsonWriter, NestedRecordFollowsTheOrderOfItsParent) {
    // The map sorts its own keys, so "a" precedes "b" by either route although "b" is given first.
    Envelope envelope{"z", Settings{}, {{"b", -1}, {"a", 2}}};
    EXPECT_EQ(json::write_compact(envelope),
              R"({"zeta":"z","settings":{"version":1,"model_id":"m","task_mode":"plan","note":null,"ratio":null},)"
              R"("counts":{"a":2,"b":-1}})");
    // Sorting applies at each level: the envelope now starts with "counts", and "version" comes
    // last within "settings".
    EXPECT_EQ(json::write_compact(json::to_value(envelope)),
              R"({"counts":{"a":2,"b":-1},"settings":{"model_id":"m","note":null,"ratio":null,"task_mode":"plan",)"
              R"("version":1},"zeta":"z"})");
}

// Compares all seven members. A member added to Settings has to be added to both ties, or the
// round trip below would no longer notice its loss.
bool operator==(const Settings& a, const Settings& b) {
    return std::tie(a.version, a.model_id, a.task_mode, a.max_steps, a.note, a.tags, a.ratio) ==
           std::tie(b.version, b.model_id, b.task_mode, b.max_steps, b.note, b.tags, b.ratio);
}

TEST(JsonWriter, WrittenRecordReadsBackTheSame) {
    Settings full;
    // Zero is a present value and must not be left out as if it were absent. The empty string
    // among the tags is likewise kept, because only an empty list is omitted.
    full.max_steps = 0;
    full.note = "a \"quoted\"\nline";
    full.tags = {"", "x"};
    // Written with an exponent, and it has to read back as exactly the same double. NaN would not
    // do here: it is written as null and never equals itself.
    full.ratio = 1e-7;
    for (const auto& text : {json::write_compact(full), json::write_pretty(full)}) {
        const auto back = json::parse<Settings>(text);
        // A failed parse ends the test here with the parser's message, before the result is
        // dereferenced.
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        EXPECT_TRUE(*back == full) << text;
    }
}

}  // namespace
