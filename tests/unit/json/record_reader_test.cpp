// Reading records on both roads: straight from text (first fault in document
// order, with its position) and from a generic value (members in key order,
// no position). The records below are shaped like the system's own where
// the shape is what shows a fault: field kinds, presence rules, aliases,
// refused unknown keys, nesting.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "support/read_outcome.hpp"
#include "support/record_samples.hpp"

namespace {

// Most tables use this record: one required field followed by three optional ones. The member
// order matches the schema's field order, and the expected values in SuccessfulReadFillsEveryField
// depend on it because they are built by position.
struct ReadFileInput {
    std::string path;
    // The error texts call this type usize, not u64, although both accept numbers up to
    // 18446744073709551615 in these tests.
    std::optional<json::usize> start_line;
    std::optional<json::usize> end_line;
    std::optional<json::usize> max_lines;
};

// Declaration order and key order differ here on purpose of the tables: sorted, the keys run
// `content`, `expected_hash`, `path`. A test can thus tell which of the two orders a reader
// followed.
struct WriteFileInput {
    std::string path;
    std::string content;
    std::optional<std::string> expected_hash;
};

// First two fields defaulted, the third required: a short array names the
// position of the first field that has no default.
struct TurnStartParams {
    // The type is optional but the schema registers the field as defaulted. It therefore accepts
    // null and may also be left out of an array, which a field registered as optional may not.
    std::optional<std::string> turn_id;
    // A plain list has no way to hold null, so it may be absent but an explicit null is refused.
    std::vector<std::string> attachments;
    std::string user_message;
};

// A single field brings out the singular "1 element" in the length message.
struct GitStatusInput {
    std::optional<std::string> cwd;
};

// `path` can be filled under three different keys, which makes it possible to fill one field twice
// even where equal keys have already been merged.
struct EditInput {
    std::string path;
    std::string text;
};

// Refuses unknown keys.
struct ContextFileFinding {
    std::string path;
    std::optional<std::uint64_t> line;
    std::string note;
};

// All fields are optional, so each row can set the one integer type it is about and leave the
// others out.
struct Limits {
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    std::optional<json::usize> usize;
    std::optional<std::int32_t> i32;
};

// Both numbers are required. `timeout_ms` sorts before `version`, the reverse of the declaration,
// so a record with two faults gives a different error on each road.
struct TurnSettings {
    std::uint32_t version = 0;
    std::uint64_t timeout_ms = 0;
};

using test_support::TaskMode;

// Both fields have defaults, so an empty object and an empty array are complete inputs for this
// record.
struct Prefs {
    TaskMode mode = TaskMode::Agent;
    std::vector<std::string> tags;
};

struct Switch {
    bool on = false;
};

struct Inner {
    std::string a;
};

// Puts a record, a list of records and a map inside a record, so that faults below the top level
// can be compared with the same faults at the top.
struct Outer {
    std::string name;
    std::optional<Inner> inner;
    std::vector<ReadFileInput> requests;
    std::map<std::string, std::string> env;
};

// `content` takes whatever JSON value it is given, which also makes this record a handy shell for
// deeply nested input.
struct Observation {
    std::string call_id;
    json::Value content;
};

}  // namespace

template <>
struct json::Schema<ReadFileInput> {
    using R = ReadFileInput;
    static constexpr std::string_view name = "ReadFileInput";
    // The tuple's order is the order of the array form and the order in which missing fields are
    // looked for. `optional` allows a key to be absent from an object, but in an array the field
    // still needs its place, if need be filled with null.
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::optional("start_line", &R::start_line),
        json::optional("end_line", &R::end_line),
        json::optional("max_lines", &R::max_lines));
};

template <>
struct json::Schema<WriteFileInput> {
    using R = WriteFileInput;
    static constexpr std::string_view name = "WriteFileInput";
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::required("content", &R::content),
        json::optional("expected_hash", &R::expected_hash));
};

template <>
struct json::Schema<TurnStartParams> {
    using R = TurnStartParams;
    static constexpr std::string_view name = "TurnStartParams";
    // Since the one field without a default comes last, an array shorter than three elements
    // always fails at position 2, however many of the defaulted fields it supplies.
    static constexpr auto fields = std::make_tuple(
        json::defaulted("turn_id", &R::turn_id),
        json::defaulted("attachments", &R::attachments),
        json::required("user_message", &R::user_message));
};

template <>
struct json::Schema<GitStatusInput> {
    using R = GitStatusInput;
    static constexpr std::string_view name = "GitStatusInput";
    static constexpr auto fields = std::make_tuple(json::optional("cwd", &R::cwd));
};

template <>
struct json::Schema<EditInput> {
    using R = EditInput;
    static constexpr std::string_view name = "EditInput";
    // The aliases are extra keys for the same field. Messages use the main name, so a clash
    // between `file_path` and `filepath` is still reported as a duplicate `path`.
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path).alias("file_path").alias("filepath"),
        json::required("text", &R::text));
};

template <>
struct json::Schema<ContextFileFinding> {
    using R = ContextFileFinding;
    static constexpr std::string_view name = "ContextFileFinding";
    // Turns an unknown key from something skipped into an error. The message lists the accepted
    // keys in the order of the tuple below, not sorted.
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::optional("line", &R::line),
        json::required("note", &R::note));
};

template <>
struct json::Schema<Limits> {
    using R = Limits;
    static constexpr std::string_view name = "Limits";
    // The `usize` rows expect a 64-bit range, up to 18446744073709551615.
    static constexpr auto fields = std::make_tuple(
        json::optional("u32", &R::u32),
        json::optional("u64", &R::u64),
        json::optional("usize", &R::usize),
        json::optional("i32", &R::i32));
};

template <>
struct json::Schema<TurnSettings> {
    using R = TurnSettings;
    static constexpr std::string_view name = "TurnSettings";
    static constexpr auto fields = std::make_tuple(
        json::required("version", &R::version),
        json::required("timeout_ms", &R::timeout_ms));
};

template <>
struct json::Schema<Prefs> {
    using R = Prefs;
    static constexpr std::string_view name = "Prefs";
    // The third argument is the value used when `mode` is absent; `tags`, given none, becomes an
    // empty list.
    static constexpr auto fields = std::make_tuple(
        json::defaulted("mode", &R::mode, TaskMode::Agent),
        json::defaulted("tags", &R::tags));
};

template <>
struct json::Schema<Switch> {
    using R = Switch;
    static constexpr std::string_view name = "Switch";
    static constexpr auto fields = std::make_tuple(json::required("on", &R::on));
};

template <>
struct json::Schema<Inner> {
    using R = Inner;
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(json::required("a", &R::a));
};

template <>
struct json::Schema<Outer> {
    using R = Outer;
    static constexpr std::string_view name = "Outer";
    // The three nested fields can be left out, so a row needs `name` and just the part it is
    // testing.
    static constexpr auto fields = std::make_tuple(
        json::required("name", &R::name),
        json::optional("inner", &R::inner),
        json::defaulted("requests", &R::requests),
        json::defaulted("env", &R::env));
};

template <>
struct json::Schema<Observation> {
    using R = Observation;
    static constexpr std::string_view name = "Observation";
    // `content` is required even though null is a valid value for it: a missing key and a null are
    // different outcomes here.
    static constexpr auto fields = std::make_tuple(
        json::required("call_id", &R::call_id),
        json::required("content", &R::content));
};

namespace {

using namespace std::literals;
using test_support::text_outcome;
using test_support::value_outcome;

// One input read on both roads. The text road's expectation carries the
// position; the value road's is the bare message.
struct BothRoads {
    std::string_view input;
    std::string_view text;
    // For input that is not valid JSON, no record is ever read on this road. The expected string
    // is then "not JSON: " followed by the parser's own message, which does carry a position.
    std::string_view value;
};

// T appears in no parameter, so callers must name the record, as in
// expect_both_roads<Limits>(kCases).
template <class T>
void expect_both_roads(std::span<const BothRoads> cases) {
    // EXPECT_EQ does not stop the loop, so one run shows every failing row; the input in the
    // message tells which row and road it was.
    for (const auto& c : cases) {
        EXPECT_EQ(text_outcome<T>(c.input), c.text) << "text road, input: " << c.input;
        EXPECT_EQ(value_outcome<T>(c.input), c.value) << "value road, input: " << c.input;
    }
}

// A scalar in place of the record is described with its value and reported at its last character:
// "a.txt" with its quotes ends at column 7, -2.5 at column 4. The array form is absent from the
// table because a record accepts it.
TEST(JsonRecordReader, RecordFromTheWrongKindOfValue) {
    static constexpr BothRoads kCases[] = {
        {R"("a.txt")", "invalid type: string \"a.txt\", expected struct ReadFileInput at line 1 column 7",
         "invalid type: string \"a.txt\", expected struct ReadFileInput"},
        {"null", "invalid type: null, expected struct ReadFileInput at line 1 column 4",
         "invalid type: null, expected struct ReadFileInput"},
        {"5", "invalid type: integer `5`, expected struct ReadFileInput at line 1 column 1",
         "invalid type: integer `5`, expected struct ReadFileInput"},
        {"true", "invalid type: boolean `true`, expected struct ReadFileInput at line 1 column 4",
         "invalid type: boolean `true`, expected struct ReadFileInput"},
        {"-2.5", "invalid type: floating point `-2.5`, expected struct ReadFileInput at line 1 column 4",
         "invalid type: floating point `-2.5`, expected struct ReadFileInput"},
    };
    expect_both_roads<ReadFileInput>(kCases);
}

TEST(JsonRecordReader, MissingRequiredFieldIsTheFirstInDeclarationOrder) {
    static constexpr BothRoads kReadFile[] = {
        {"{}", "missing field `path` at line 1 column 2", "missing field `path`"},
        {R"({"start_line": 1})", "missing field `path` at line 1 column 17", "missing field `path`"},
        // Keys are matched exactly: no case folding.
        {R"({"Path": "a.txt"})", "missing field `path` at line 1 column 17", "missing field `path`"},
        {"{\n}", "missing field `path` at line 2 column 1", "missing field `path`"},
    };
    expect_both_roads<ReadFileInput>(kReadFile);

    // `content` sorts before `path`, but missing fields are settled in
    // declaration order.
    static constexpr BothRoads kWriteFile[] = {
        {"{}", "missing field `path` at line 1 column 2", "missing field `path`"},
        {R"({"content": "x"})", "missing field `path` at line 1 column 16", "missing field `path`"},
        {R"({"path": "a"})", "missing field `content` at line 1 column 13", "missing field `content`"},
    };
    expect_both_roads<WriteFileInput>(kWriteFile);

    // A field that accepts any value is still reported when its key is absent, again at the
    // closing brace, column 16.
    static constexpr BothRoads kObservation[] = {
        {R"({"call_id": "c"})", "missing field `content` at line 1 column 16", "missing field `content`"},
    };
    expect_both_roads<Observation>(kObservation);
}

// The roads differ on arrays that are too long. The text road stops at the first surplus element,
// column 29 in the five-element row, without knowing how many follow. The value road has the whole
// array and names its length, 5 or 6. Arrays that are too short give the same message on both,
// with the closing bracket as position on the text road.
TEST(JsonRecordReader, ArrayReadsFieldsByPosition) {
    static constexpr BothRoads kReadFile[] = {
        {"[]", "invalid length 0, expected struct ReadFileInput with 4 elements at line 1 column 2",
         "invalid length 0, expected struct ReadFileInput with 4 elements"},
        // Optional fields still need their position.
        {R"(["a.txt"])", "invalid length 1, expected struct ReadFileInput with 4 elements at line 1 column 9",
         "invalid length 1, expected struct ReadFileInput with 4 elements"},
        {R"(["a.txt", null, null])",
         "invalid length 3, expected struct ReadFileInput with 4 elements at line 1 column 21",
         "invalid length 3, expected struct ReadFileInput with 4 elements"},
        {R"(["a.txt", null, null, null])", "ok", "ok"},
        {R"(["a.txt", null, null, null, null])", "trailing characters at line 1 column 29",
         "invalid length 5, expected fewer elements in array"},
        {R"(["a.txt", null, null, null, "x", "y"])", "trailing characters at line 1 column 29",
         "invalid length 6, expected fewer elements in array"},
        {"[5]", "invalid type: integer `5`, expected a string at line 1 column 2",
         "invalid type: integer `5`, expected a string"},
        {"[{}]", "invalid type: map, expected a string at line 1 column 1",
         "invalid type: map, expected a string"},
    };
    expect_both_roads<ReadFileInput>(kReadFile);

    // Fields with defaults may be left out at the end; the count names the
    // first field without one.
    static constexpr BothRoads kTurnStart[] = {
        {"[]", "invalid length 2, expected struct TurnStartParams with 3 elements at line 1 column 2",
         "invalid length 2, expected struct TurnStartParams with 3 elements"},
        {"[null]", "invalid length 2, expected struct TurnStartParams with 3 elements at line 1 column 6",
         "invalid length 2, expected struct TurnStartParams with 3 elements"},
        {"[null, []]", "invalid length 2, expected struct TurnStartParams with 3 elements at line 1 column 10",
         "invalid length 2, expected struct TurnStartParams with 3 elements"},
        {R"([null, [], "hi"])", "ok", "ok"},
        // A defaulted list refuses null.
        {R"([null, null, "hi"])", "invalid type: null, expected a sequence at line 1 column 11",
         "invalid type: null, expected a sequence"},
    };
    // The number in the message is the position of the unfilled field, not the length of the
    // input. For [] the first two fields take their defaults and the third has none, so the
    // message says 2 although the array is empty.
    expect_both_roads<TurnStartParams>(kTurnStart);

    // The lone field is optional, not defaulted, so [] is too short while [null] is complete.
    static constexpr BothRoads kGitStatus[] = {
        {"[]", "invalid length 0, expected struct GitStatusInput with 1 element at line 1 column 2",
         "invalid length 0, expected struct GitStatusInput with 1 element"},
        {"[null]", "ok", "ok"},
        {"[null, null]", "trailing characters at line 1 column 8",
         "invalid length 2, expected fewer elements in array"},
    };
    expect_both_roads<GitStatusInput>(kGitStatus);

    // Defaulted fields only: never too short.
    static constexpr BothRoads kPrefs[] = {{"[]", "ok", "ok"}, {"{}", "ok", "ok"}};
    // The counterpart to the table above: with `defaulted` in place of `optional`, the empty array
    // is accepted.
    expect_both_roads<Prefs>(kPrefs);
}

// A trailing comma is reported at the bracket or brace after it, not at the comma: column 27 when
// spaces surround it. The full four-element rows reach that point after the last field has been
// read, and ["a.txt",] reaches it with fields still missing; in both cases the comma fault is the
// one reported.
TEST(JsonRecordReader, PunctuationAroundARecordOnTheTextRoad) {
    // The value road sees these texts as invalid JSON before any record is
    // involved; the text road must report the same fault at the same place.
    static constexpr BothRoads kCases[] = {
        {R"(["a.txt",null,null,null,])", "trailing comma at line 1 column 25",
         "not JSON: trailing comma at line 1 column 25"},
        {R"(["a.txt",null,null,null , ])", "trailing comma at line 1 column 27",
         "not JSON: trailing comma at line 1 column 27"},
        {R"(["a.txt",])", "trailing comma at line 1 column 10", "not JSON: trailing comma at line 1 column 10"},
        {R"(["a.txt",null,null,null)", "EOF while parsing a list at line 1 column 23",
         "not JSON: EOF while parsing a list at line 1 column 23"},
        {R"(["a.txt" 1])", "expected `,` or `]` at line 1 column 10",
         "not JSON: expected `,` or `]` at line 1 column 10"},
        {R"({"path":"a"} x)", "trailing characters at line 1 column 14",
         "not JSON: trailing characters at line 1 column 14"},
        {R"({"path":"a",})", "trailing comma at line 1 column 13", "not JSON: trailing comma at line 1 column 13"},
        {R"({"path" "a"})", "expected `:` at line 1 column 9", "not JSON: expected `:` at line 1 column 9"},
        {R"({"path":"a")", "EOF while parsing an object at line 1 column 11",
         "not JSON: EOF while parsing an object at line 1 column 11"},
        {R"({"path":"a" "x":1})", "expected `,` or `}` at line 1 column 13",
         "not JSON: expected `,` or `}` at line 1 column 13"},
        {R"({5:1})", "key must be a string at line 1 column 2", "not JSON: key must be a string at line 1 column 2"},
        {R"({"path":)", "EOF while parsing a value at line 1 column 8",
         "not JSON: EOF while parsing a value at line 1 column 8"},
    };
    // Each row must fail on both roads with the same position, so a change to one parser's
    // punctuation handling shows up as a difference from the other.
    expect_both_roads<ReadFileInput>(kCases);
}

// The text road notices the repetition at the closing quote of the second key, column 20, before
// reading its value. That is why the row with 5 is a duplicate there, while on the value road the
// 5 has replaced "a" and is refused for its type.
TEST(JsonRecordReader, RepeatedFieldIsADuplicateOnTheTextRoadOnly) {
    // The generic value keeps the later of two equal keys, so only aliases
    // can fill a field twice on the value road.
    static constexpr BothRoads kReadFile[] = {
        {R"({"path": "a", "path": "b"})", "duplicate field `path` at line 1 column 20", "ok"},
        {R"({"path": "a", "path": 5})", "duplicate field `path` at line 1 column 20",
         "invalid type: integer `5`, expected a string"},
    };
    expect_both_roads<ReadFileInput>(kReadFile);

    // `path` and `file_path` are different keys to the generic value, so both members survive into
    // it and the clash is found when the second one reaches the same field.
    static constexpr BothRoads kEdit[] = {
        {R"({"path": "a", "file_path": "b", "text": ""})", "duplicate field `path` at line 1 column 25",
         "duplicate field `path`"},
        {R"({"file_path": "a", "filepath": "b", "text": ""})", "duplicate field `path` at line 1 column 29",
         "duplicate field `path`"},
        {R"({"filepath": "a", "text": ""})", "ok", "ok"},
        {R"({"text": ""})", "missing field `path` at line 1 column 12", "missing field `path`"},
    };
    expect_both_roads<EditInput>(kEdit);

    // An "ok" in the table would not show which of the two values was kept, so this reads the
    // record and looks at the field.
    auto value = json::parse_value(R"({"path": "a", "path": "b"})");
    ASSERT_TRUE(value);
    const auto later_wins = json::read<ReadFileInput>(std::move(*value));
    ASSERT_TRUE(later_wins) << later_wins.error().to_string();
    EXPECT_EQ(later_wins->path, "b");
}

// Keys are compared with case, so `Path` counts as unknown: it is skipped for a record that allows
// extra keys and refused for one that does not.
TEST(JsonRecordReader, UnknownKeysAreSkippedUnlessTheRecordRefusesThem) {
    // Skipping still parses. In the second row the literal `tru` breaks off at column 10, where a
    // comma stands in place of the final letter, and the valid `path` after it does not rescue the
    // read.
    static constexpr BothRoads kReadFile[] = {
        {R"({"path": "a.txt", "start_line": null, "Path": [1, {"x": null}]})", "ok", "ok"},
        // A skipped value must still be well-formed JSON.
        {R"({"x": tru, "path": "a"})", "expected ident at line 1 column 10",
         "not JSON: expected ident at line 1 column 10"},
    };
    expect_both_roads<ReadFileInput>(kReadFile);

    // An unknown key is refused at its closing quote, before its value is read: column 34 for
    // `extra`. For `Path` this also comes ahead of the missing `path`, which would be noticed only
    // at the end. In the last row `path` sorts before `zzz`, so the value road meets the 5 first.
    static constexpr BothRoads kFinding[] = {
        {R"({"path": "a", "note": "n"})", "ok", "ok"},
        {R"({"path": "a", "note": "n", "extra": 1})",
         "unknown field `extra`, expected one of `path`, `line`, `note` at line 1 column 34",
         "unknown field `extra`, expected one of `path`, `line`, `note`"},
        {R"({"Path": "a", "note": "n"})",
         "unknown field `Path`, expected one of `path`, `line`, `note` at line 1 column 7",
         "unknown field `Path`, expected one of `path`, `line`, `note`"},
        // Document order on the text road, key order on the value road.
        {R"({"zzz": 1, "path": 5})", "unknown field `zzz`, expected one of `path`, `line`, `note` at line 1 column 6",
         "invalid type: integer `5`, expected a string"},
    };
    expect_both_roads<ContextFileFinding>(kFinding);
}

// Whether null is accepted depends on the field's type, not on how the schema registers it:
// `turn_id` and `attachments` are both defaulted, yet just the first takes null.
TEST(JsonRecordReader, NullMeansAbsentOnlyForOptionalFields) {
    static constexpr BothRoads kReadFile[] = {
        {R"({"path": "a", "start_line": null})", "ok", "ok"},
        {R"({"path": null})", "invalid type: null, expected a string at line 1 column 13",
         "invalid type: null, expected a string"},
    };
    expect_both_roads<ReadFileInput>(kReadFile);

    static constexpr BothRoads kTurnStart[] = {
        // A defaulted field whose type is optional takes null as absent...
        {R"({"turn_id": null, "user_message": "hi"})", "ok", "ok"},
        // ...a defaulted list does not.
        {R"({"attachments": null, "user_message": "hi"})",
         "invalid type: null, expected a sequence at line 1 column 20",
         "invalid type: null, expected a sequence"},
    };
    expect_both_roads<TurnStartParams>(kTurnStart);

    // The two refusals sit at different ends of the null. The enumeration gives up on its first
    // character, column 10, while the list reads the whole word and reports its last character,
    // column 13.
    static constexpr BothRoads kPrefs[] = {
        // An enumeration read from text refuses anything but a string or an
        // object at its first character.
        {R"({"mode": null})", "expected value at line 1 column 10", "invalid type: null, expected string or map"},
        {R"({"tags": null})", "invalid type: null, expected a sequence at line 1 column 13",
         "invalid type: null, expected a sequence"},
    };
    expect_both_roads<Prefs>(kPrefs);

    // Plain integers have no room for an absent value, so null is a type error even though the key
    // is present.
    static constexpr BothRoads kSettings[] = {
        {R"({"version": null, "timeout_ms": 1})", "invalid type: null, expected u32 at line 1 column 16",
         "invalid type: null, expected u32"},
    };
    expect_both_roads<TurnSettings>(kSettings);

    // Any JSON value takes null as a value of its own, but is still required.
    static constexpr BothRoads kObservation[] = {
        {R"({"call_id": "c", "content": null})", "ok", "ok"},
    };
    expect_both_roads<Observation>(kObservation);
}

// Numbers are described by their parsed value rather than as they were typed: -1.5e3 appears as
// -1500.0 and 1e20 as 1e+20. An integer out of range, such as -1 for usize, is an "invalid value",
// while 3.0 is an "invalid type" although it has no fraction. Strings are escaped again in the
// message, so a tab is shown as \t.
TEST(JsonRecordReader, WrongKindOfFieldValueIsDescribed) {
    // On the text road a scalar is reported at its last character, a
    // container at the character just before it.
    static constexpr BothRoads kCases[] = {
        {R"({"path": ["a"]})", "invalid type: sequence, expected a string at line 1 column 9",
         "invalid type: sequence, expected a string"},
        {R"({"path":{}})", "invalid type: map, expected a string at line 1 column 8",
         "invalid type: map, expected a string"},
        {"{\n  \"path\": [1]\n}", "invalid type: sequence, expected a string at line 2 column 10",
         "invalid type: sequence, expected a string"},
        {R"({"path": true})", "invalid type: boolean `true`, expected a string at line 1 column 13",
         "invalid type: boolean `true`, expected a string"},
        {R"({"path": false})", "invalid type: boolean `false`, expected a string at line 1 column 14",
         "invalid type: boolean `false`, expected a string"},
        {R"({"path": -7})", "invalid type: integer `-7`, expected a string at line 1 column 11",
         "invalid type: integer `-7`, expected a string"},
        {R"({"path": 123456789012345678})",
         "invalid type: integer `123456789012345678`, expected a string at line 1 column 27",
         "invalid type: integer `123456789012345678`, expected a string"},
        {R"({"path": -1.5e3})", "invalid type: floating point `-1500.0`, expected a string at line 1 column 15",
         "invalid type: floating point `-1500.0`, expected a string"},
        {R"({"path": 1e20})", "invalid type: floating point `1e+20`, expected a string at line 1 column 13",
         "invalid type: floating point `1e+20`, expected a string"},
        {R"({"path": 0.00001})", "invalid type: floating point `0.00001`, expected a string at line 1 column 16",
         "invalid type: floating point `0.00001`, expected a string"},
        {R"({"path": 1.5e-7})", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 15",
         "invalid type: floating point `1.5e-7`, expected a string"},
        {R"({"path": "a", "start_line": -1})", "invalid value: integer `-1`, expected usize at line 1 column 30",
         "invalid value: integer `-1`, expected usize"},
        {R"({"path": "a", "start_line": 1.5})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 31",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"path": "a", "start_line": 3.0})",
         "invalid type: floating point `3.0`, expected usize at line 1 column 31",
         "invalid type: floating point `3.0`, expected usize"},
        {R"({"path": "a", "start_line": "3"})", "invalid type: string \"3\", expected usize at line 1 column 31",
         "invalid type: string \"3\", expected usize"},
        {R"({"path": "a", "start_line": "tab\there"})",
         "invalid type: string \"tab\\there\", expected usize at line 1 column 39",
         "invalid type: string \"tab\\there\", expected usize"},
    };
    expect_both_roads<ReadFileInput>(kCases);
}

// In the first row the 5 is refused at column 10 and the broken `tru` further on is not reached.
// The value road must parse the entire text before a record is read, so it sees nothing but the
// syntax fault, here at column 30.
TEST(JsonRecordReader, TypeErrorEarlyInTheTextWinsOverASyntaxErrorLater) {
    // The text road stops at the first fault in document order; the value
    // road never gets past the syntax error.
    static constexpr BothRoads kCases[] = {
        {R"({"path": 5, "start_line": tru})", "invalid type: integer `5`, expected a string at line 1 column 10",
         "not JSON: expected ident at line 1 column 30"},
        {R"({"path": [1, 2, })", "invalid type: sequence, expected a string at line 1 column 9",
         "not JSON: expected value at line 1 column 17"},
        {R"({"start_line": "x", "path": )", "invalid type: string \"x\", expected usize at line 1 column 18",
         "not JSON: EOF while parsing a value at line 1 column 28"},
        {"{\"path\": 1,\n\"end_line\": }", "invalid type: integer `1`, expected a string at line 1 column 10",
         "not JSON: expected value at line 2 column 13"},
    };
    expect_both_roads<ReadFileInput>(kCases);
}

TEST(JsonRecordReader, ValueRoadVisitsMembersInKeyOrder) {
    // Each row holds two wrong members, written with `path` first. The text road reports that one;
    // on the value road `content` or `expected_hash` sorts ahead of `path` and is reported in its
    // place.
    static constexpr BothRoads kWriteFile[] = {
        {R"({"path": 5, "content": 7})", "invalid type: integer `5`, expected a string at line 1 column 10",
         "invalid type: integer `7`, expected a string"},
        {R"({"path": 5, "expected_hash": 1})", "invalid type: integer `5`, expected a string at line 1 column 10",
         "invalid type: integer `1`, expected a string"},
    };
    expect_both_roads<WriteFileInput>(kWriteFile);

    // The text road stops at the 1.0 of `version`. The value road starts with `timeout_ms`, whose
    // number is one more than a u64 can hold and has therefore become a float.
    static constexpr BothRoads kSettings[] = {
        {R"({"version": 1.0, "timeout_ms": 18446744073709551616})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 15",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    };
    expect_both_roads<TurnSettings>(kSettings);
}

// The rows sit on and just past the limits of each type. A number that fits a 64-bit integer but
// not the field is an "invalid value"; one beyond 64 bits is kept as a float and so becomes an
// "invalid type". The change happens between -9223372036854775808 and -9223372036854775809,
// although a u64 field can take neither.
TEST(JsonRecordReader, IntegerFieldsCheckTheirRange) {
    static constexpr BothRoads kCases[] = {
        {R"({"u32":4294967295})", "ok", "ok"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9",
         "invalid value: integer `-1`, expected u32"},
        {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10",
         "invalid type: floating point `100.0`, expected u32"},
        // A minus zero without fraction or exponent is the integer zero.
        {R"({"u32":-0})", "ok", "ok"},
        {R"({"u32":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 10",
         "invalid type: string \"1\", expected u32"},
        {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11",
         "invalid type: boolean `true`, expected u32"},
        {R"({"u32":[1]})", "invalid type: sequence, expected u32 at line 1 column 7",
         "invalid type: sequence, expected u32"},
        {R"({"u32":01})", "invalid number at line 1 column 9", "not JSON: invalid number at line 1 column 9"},
        {R"({"u64":18446744073709551615})", "ok", "ok"},
        // One past the range reads as a float first.
        {R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"u64":-9223372036854775808})",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 27",
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {R"({"u64":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e+18`, expected u64 at line 1 column 27",
         "invalid type: floating point `-9.223372036854776e+18`, expected u64"},
        {R"({"usize":18446744073709551615})", "ok", "ok"},
        {R"({"usize":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11",
         "invalid value: integer `-1`, expected usize"},
        {R"({"i32":2147483647})", "ok", "ok"},
        {R"({"i32":-2147483648})", "ok", "ok"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"i32":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 10",
         "invalid type: floating point `1.5`, expected i32"},
    };
    // Successful rows show acceptance alone; the stored numbers are checked by
    // SuccessfulReadFillsEveryField.
    expect_both_roads<Limits>(kCases);
}

// There is no conversion from 1 or "true". The unfinished `tru` is a syntax fault at the brace,
// column 11, so it is reported as such on both roads and not as a wrong type.
TEST(JsonRecordReader, FlagFieldTakesOnlyTrueOrFalse) {
    static constexpr BothRoads kCases[] = {
        {R"({"on": true})", "ok", "ok"},
        {"[false]", "ok", "ok"},
        {R"({"on": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 8",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"on": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 13",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"on": null})", "invalid type: null, expected a boolean at line 1 column 11",
         "invalid type: null, expected a boolean"},
        {R"({"on": tru})", "expected ident at line 1 column 11", "not JSON: expected ident at line 1 column 11"},
    };
    expect_both_roads<Switch>(kCases);
}

// Messages do not say which field or list element they came from. On the text road the position is
// the clue: the missing `a` is reported at column 25, the closing brace of the inner object, not
// that of the outer one. On the value road the bare message is all there is.
TEST(JsonRecordReader, NestedErrorsReadAsAtTopLevel) {
    static constexpr BothRoads kCases[] = {
        {R"({"name": "n", "inner": {}})", "missing field `a` at line 1 column 25", "missing field `a`"},
        {R"({"name": "n", "inner": []})", "invalid length 0, expected struct Inner with 1 element at line 1 column 25",
         "invalid length 0, expected struct Inner with 1 element"},
        {R"({"name": "n", "inner": "x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 26",
         "invalid type: string \"x\", expected struct Inner"},
        {R"({"name": "n", "inner": null})", "ok", "ok"},
        {R"({"name": "n", "requests": [{"path": "a"}, {"path": 1}]})",
         "invalid type: integer `1`, expected a string at line 1 column 52",
         "invalid type: integer `1`, expected a string"},
        {R"({"name": "n", "requests": [["a", 1, 2, 3, 4]]})", "trailing characters at line 1 column 43",
         "invalid length 5, expected fewer elements in array"},
        {R"({"name": "n", "requests": {}})", "invalid type: map, expected a sequence at line 1 column 26",
         "invalid type: map, expected a sequence"},
        {R"({"name": "n", "env": {"A": "1", "B": 2}})",
         "invalid type: integer `2`, expected a string at line 1 column 38",
         "invalid type: integer `2`, expected a string"},
        {R"({"name": "n", "env": []})", "invalid type: sequence, expected a map at line 1 column 21",
         "invalid type: sequence, expected a map"},
    };
    expect_both_roads<Outer>(kCases);

    // The same holds for enumerations and list elements: `Plan` is refused at its closing quote,
    // column 15, and the 1 inside `tags` at its own column 16.
    static constexpr BothRoads kPrefs[] = {
        {R"({"mode": "Plan"})", "unknown variant `Plan`, expected `agent` or `plan` at line 1 column 15",
         "unknown variant `Plan`, expected `agent` or `plan`"},
        {R"({"tags": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 16",
         "invalid type: integer `1`, expected a string"},
    };
    expect_both_roads<Prefs>(kPrefs);
}

// A field added to the record must be added to both std::tie calls, or a wrong value in it would
// go unnoticed. The comparison for Outer also depends on this one, through its list of requests.
bool operator==(const ReadFileInput& a, const ReadFileInput& b) {
    return std::tie(a.path, a.start_line, a.end_line, a.max_lines) ==
           std::tie(b.path, b.start_line, b.end_line, b.max_lines);
}
bool operator==(const TurnStartParams& a, const TurnStartParams& b) {
    return std::tie(a.turn_id, a.attachments, a.user_message) == std::tie(b.turn_id, b.attachments, b.user_message);
}
bool operator==(const Prefs& a, const Prefs& b) { return a.mode == b.mode && a.tags == b.tags; }
// Needed by the comparison for Outer, whose optional `inner` compares the contained records when
// both are present.
bool operator==(const Inner& a, const Inner& b) { return a.a == b.a; }
// `env` is a std::map, so the order in which its keys were written plays no part, while `requests`
// must match in order.
bool operator==(const Outer& a, const Outer& b) {
    return std::tie(a.name, a.inner, a.requests, a.env) == std::tie(b.name, b.inner, b.requests, b.env);
}
// `content` is compared as a generic value, so nested arrays and objects are covered as well.
bool operator==(const Observation& a, const Observation& b) {
    return a.call_id == b.call_id && a.content == b.content;
}
bool operator==(const EditInput& a, const EditInput& b) { return a.path == b.path && a.text == b.text; }
bool operator==(const TurnSettings& a, const TurnSettings& b) {
    return a.version == b.version && a.timeout_ms == b.timeout_ms;
}

// Reads the input on both roads and compares each result with the expected record; T is taken from
// that record. A failed ASSERT_TRUE returns from this helper but not from the test calling it, so
// later inputs still run, though the value road is not tried for an input the text road refused.
template <class T>
void expect_reads_as(std::string_view input, const T& expected) {
    const auto from_text = json::parse<T>(input);
    ASSERT_TRUE(from_text) << input << ": " << from_text.error().to_string();
    // The comparison is done inside EXPECT_TRUE, so a failure shows the road and the input but not
    // the fields that differ.
    EXPECT_TRUE(*from_text == expected) << "text road: " << input;

    // Not const, because the value is moved into json::read below.
    auto value = json::parse_value(input);
    ASSERT_TRUE(value) << input << ": " << value.error().to_string();
    const auto from_value = json::read<T>(std::move(*value));
    ASSERT_TRUE(from_value) << input << ": " << from_value.error().to_string();
    EXPECT_TRUE(*from_value == expected) << "value road: " << input;
}

TEST(JsonRecordReader, SuccessfulReadFillsEveryField) {
    // `Path` holds a nested array and object, so skipping it must consume the whole value and
    // leave the real `path` untouched. An explicit null gives the same empty optional as an absent
    // key.
    expect_reads_as(R"({"path": "a.txt", "start_line": null, "Path": [1, {"x": null}]})",
                    ReadFileInput{"a.txt", std::nullopt, std::nullopt, std::nullopt});
    expect_reads_as(R"(["a.txt", null, null, null])", ReadFileInput{"a.txt", std::nullopt, std::nullopt, std::nullopt});
    // The last number is the largest a u64 can hold, which shows that it arrives whole and not
    // rounded through a float.
    expect_reads_as(R"(["a.txt", 1, 2, 18446744073709551615])", ReadFileInput{"a.txt", 1, 2, 18446744073709551615ULL});
    // Keys are compared after their escapes are resolved; values are kept
    // as they stand, white space included.
    expect_reads_as(R"({"p\u0061th": "  a  ", "max_lines": 0})",
                    ReadFileInput{"  a  ", std::nullopt, std::nullopt, 0});

    // These three lines cover absent fields, null and an empty list given by position, and fields
    // that are all filled. The first two inputs must give equal records.
    expect_reads_as(R"({"user_message": "hi"})", TurnStartParams{std::nullopt, {}, "hi"});
    expect_reads_as(R"([null, [], "hi"])", TurnStartParams{std::nullopt, {}, "hi"});
    expect_reads_as(R"(["t1", ["x", "y"], "hi"])", TurnStartParams{"t1", {"x", "y"}, "hi"});

    // The mode comes from the schema's default here, and the next line supplies it by position
    // while `tags` is left out at the end.
    expect_reads_as("{}", Prefs{TaskMode::Agent, {}});
    expect_reads_as(R"(["plan"])", Prefs{TaskMode::Plan, {}});
    // The object form of an enumeration works inside a record too, and gives the same value as the
    // bare name.
    expect_reads_as(R"({"mode": {"plan": null}, "tags": ["a"]})", Prefs{TaskMode::Plan, {"a"}});

    expect_reads_as(R"({"filepath": "a", "text": "t"})", EditInput{"a", "t"});
    // Both fields at their upper limits: 4294967295 for 32 bits and 18446744073709551615 for 64.
    expect_reads_as(R"({"version": 4294967295, "timeout_ms": 18446744073709551615})",
                    TurnSettings{4294967295U, 18446744073709551615ULL});

    // A map keeps the last of a repeated key on both roads.
    expect_reads_as(
        R"({"name": "n", "inner": {"a": "x", "zz": 1}, "requests": [{"path": "p"}, ["q", 1, null, null]],
            "env": {"B": "2", "A": "1", "A": "3"}})",
        Outer{"n",
              Inner{"x"},
              {ReadFileInput{"p", std::nullopt, std::nullopt, std::nullopt},
               ReadFileInput{"q", 1, std::nullopt, std::nullopt}},
              {{"A", "3"}, {"B", "2"}}});

    // The members of `content` are written with `b` before `a` and expected the other way round;
    // the comparison must not depend on the order in the text. The array keeps its integer, float
    // and null as different kinds of element.
    expect_reads_as(R"({"call_id": "c", "content": {"b": [1, 2.5, null], "a": "x"}})",
                    Observation{"c", json::Value(json::Object{{"a", "x"}, {"b", json::Array{1, 2.5, nullptr}}})});
    // Null is stored as a value, equal to a default-built json::Value, and does not count as a
    // missing field.
    expect_reads_as(R"({"call_id": "c", "content": null})", Observation{"c", json::Value()});
}

// The record's own object is level 1, so 126 arrays inside it reach level 127, the deepest
// accepted, and 127 arrays would need level 128. A bare value could use that one level for itself.
TEST(JsonRecordReader, RecordTakesANestingLevel) {
    const std::string prefix = R"({"call_id":"c","content":)";
    // Builds a complete record around `depth` empty nested arrays; deep(2) ends in [[]]}. The
    // brackets are balanced, so depth is the one thing that can make the input fail.
    const auto deep = [&](std::size_t depth) {
        return prefix + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_EQ(text_outcome<Observation>(deep(126)), "ok");
    // The fault is at the 127th bracket. The prefix is 25 characters long, which puts it at column
    // 152.
    EXPECT_EQ(text_outcome<Observation>(deep(127)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
}

}  // namespace
