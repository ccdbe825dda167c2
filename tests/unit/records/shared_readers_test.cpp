// Records other subsystems read from text (the QA ledger's request records,
// GitHub tree entries, a model summary's file findings, stream chunk parts):
// their presence rules and refusals on both reading roads, the written form
// where they have one, and a round trip over generated values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "records/context_file_finding.hpp"
#include "records/request_record.hpp"
#include "records/sse_records.hpp"
#include "records/tree_entry.hpp"

namespace {

using namespace records;

// Both outcome helpers return this word when a read succeeds and the error message when it does
// not, so one string comparison covers acceptance and refusal alike. A table row can therefore
// expect refusal on one road and acceptance on the other, as the rows for a repeated key do.
constexpr std::string_view kOk = "ok";

// Text road: errors end with the position.
template <class T>
std::string text_outcome(std::string_view text) {
    // T is read straight from the text, with no generic value in between. Faults that exist only
    // in the text, such as a repeated key, are still visible here, and the error can name a line
    // and column.
    auto r = json::parse<T>(text);
    return r ? std::string(kOk) : r.error().to_string();
}

// Value road: the text is valid JSON, read into a generic value first.
template <class T>
std::string value_outcome(std::string_view text) {
    // Text that is not JSON gets a prefix of its own, so a mistyped row fails its comparison
    // instead of passing for a refusal by the record's reader.
    auto value = json::parse_value(text);
    if (!value) return "not JSON: " + value.error().to_string();
    auto r = json::read<T>(std::move(*value));
    return r ? std::string(kOk) : r.error().to_string();
}

// Reads a record that the test expects to be accepted. A refusal is reported through ADD_FAILURE
// because gtest's ASSERT macros cannot be used in a function that returns a value. The default
// record returned after a refusal may equal the expected one, as with SseChoice{}, but by then the
// test is already marked as failed.
template <class T>
T parse_ok(std::string_view text) {
    auto r = json::parse<T>(text);
    if (!r) {
        ADD_FAILURE() << text << ": " << r.error().to_string();
        return T{};
    }
    // Dereferencing r gives an lvalue, so a plain return would copy the record.
    return std::move(*r);
}

// The views point at string literals, which live as long as the program; a row built from a
// shorter-lived string would dangle. Both messages are spelled out because one cannot be worked
// out from the other: an array with too many elements gives "trailing characters" on the text road
// and "invalid length 7" on the value road.
struct Row {
    std::string_view text;
    std::string_view on_text_road;
    std::string_view on_value_road;  // the same message without its position
};

// Runs both roads over each row. The checks are EXPECT, not ASSERT, so one wrong row does not hide
// the rows after it, and the row's text is printed to tell which one failed.
template <class T>
void expect_rows(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        EXPECT_EQ(text_outcome<T>(row.text), row.on_text_road) << row.text;
        EXPECT_EQ(value_outcome<T>(row.text), row.on_value_road) << row.text;
    }
}

// ---------------------------------------------------------------- RequestRecord

TEST(RecordsRequestRecord, Refusals) {
    // Columns count bytes from 1 and point at the last byte read. In the first row the value 1
    // sits at column 44 and the closing brace, where the missing state is noticed, at 45. A
    // refused value is reported at its last byte, so -1 at columns 44 to 45 gives 45. In the
    // seven-element array the sixth element ends at column 33, the comma is 34, and the surplus
    // element starts at 35.
    expect_rows<RequestRecord>({
        {R"({"request_id":"r","estimated_input_tokens":1})", "missing field `state` at line 1 column 45",
         "missing field `state`"},
        {R"({"state":"completed","estimated_input_tokens":1})", "missing field `request_id` at line 1 column 48",
         "missing field `request_id`"},
        {R"({"request_id":"r","state":"completed"})", "missing field `estimated_input_tokens` at line 1 column 38",
         "missing field `estimated_input_tokens`"},
        {R"({"request_id":"r","estimated_input_tokens":1,"state":"done"})",
         "unknown variant `done`, expected one of `in_flight`, `completed`, `unresolved`, `definite_local_rejection` "
         "at line 1 column 59",
         "unknown variant `done`, expected one of `in_flight`, `completed`, `unresolved`, `definite_local_rejection`"},
        {R"({"request_id":"r","estimated_input_tokens":-1,"state":"completed"})",
         "invalid value: integer `-1`, expected u64 at line 1 column 45", "invalid value: integer `-1`, expected u64"},
        {R"({"request_id":"r","estimated_input_tokens":1,"state":"completed","output_tokens":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 84",
         "invalid type: floating point `1.0`, expected u64"},
        {R"(["r",1,"completed"])", "invalid length 3, expected struct RequestRecord with 6 elements at line 1 column 19",
         "invalid length 3, expected struct RequestRecord with 6 elements"},
        {R"(["r",1,"completed",null,null,null,null])", "trailing characters at line 1 column 35",
         "invalid length 7, expected fewer elements in array"},
        {R"("r")", "invalid type: string \"r\", expected struct RequestRecord at line 1 column 3",
         "invalid type: string \"r\", expected struct RequestRecord"},
        // A key given twice only reaches the text road: the generic value
        // keeps the later one.
        {R"({"request_id":"a","request_id":"b","estimated_input_tokens":1,"state":"completed"})",
         "duplicate field `request_id` at line 1 column 30", kOk},
    });
}

TEST(RecordsRequestRecord, UsageCountsAreAbsentWhenLeftOutOrNull) {
    // The three empty braces are the usage counts with no value. The next three texts must all
    // give this same record, so a count left out, a null under its key and a null in its array
    // position mean the same thing.
    const RequestRecord in_flight{"qa-1-2", 10, RequestRecordState::InFlight, {}, {}, {}};
    EXPECT_EQ(parse_ok<RequestRecord>(R"({"request_id":"qa-1-2","estimated_input_tokens":10,"state":"in_flight"})"),
              in_flight);
    // The nested value under extra shows that an unknown key is skipped whole, whatever its type.
    EXPECT_EQ(parse_ok<RequestRecord>(R"({"request_id":"qa-1-2","estimated_input_tokens":10,"state":"in_flight",)"
                                      R"("reported_input_tokens":null,"cached_input_tokens":null,"output_tokens":null,)"
                                      R"("extra":[1,{"x":2}]})"),
              in_flight);
    // In the array form the elements follow declaration order, and the nulls must be present to
    // fill their places. The state is given as an object with one null member, which reads the
    // same as the plain string.
    EXPECT_EQ(parse_ok<RequestRecord>(R"(["qa-1-2",10,{"in_flight":null},null,null,null])"), in_flight);
    // 18446744073709551615 is 2^64 - 1, the top of the range. It would lose its last digits if the
    // number passed through a double on the way.
    EXPECT_EQ(parse_ok<RequestRecord>(R"(["r",18446744073709551615,"completed",5,2,7])"),
              (RequestRecord{"r", std::numeric_limits<std::uint64_t>::max(), RequestRecordState::Completed, 5, 2, 7}));
}

TEST(RecordsRequestRecord, WrittenFormKeepsEveryKeyAndWritesUnknownUsageAsNull) {
    const RequestRecord in_flight{"qa-1-2", 10, RequestRecordState::InFlight, {}, {}, {}};
    // The writer keeps declaration order and writes a null for a count that has no value, so the
    // set of keys does not depend on what is known.
    EXPECT_EQ(json::write_compact(in_flight),
              R"({"request_id":"qa-1-2","estimated_input_tokens":10,"state":"in_flight",)"
              R"("reported_input_tokens":null,"cached_input_tokens":null,"output_tokens":null})");
    // A token count of 0 is written as 0 and not as null: zero is a known amount, null is an
    // unknown one.
    const RequestRecord done{"qa-3-4", 0, RequestRecordState::Completed, 120, 100, 18446744073709551615ULL};
    EXPECT_EQ(json::write_compact(done),
              R"({"request_id":"qa-3-4","estimated_input_tokens":0,"state":"completed",)"
              R"("reported_input_tokens":120,"cached_input_tokens":100,"output_tokens":18446744073709551615})");
    // As a generic value the keys fall into byte order.
    EXPECT_EQ(json::write_compact(json::to_value(in_flight)),
              R"({"cached_input_tokens":null,"estimated_input_tokens":10,"output_tokens":null,)"
              R"("reported_input_tokens":null,"request_id":"qa-1-2","state":"in_flight"})");
    // The state name has to come out in snake case, the same spelling that the reader lists among
    // its accepted variants.
    EXPECT_EQ(json::write_compact(RequestRecord{"x", 1, RequestRecordState::DefiniteLocalRejection, {}, {}, {}}),
              R"({"request_id":"x","estimated_input_tokens":1,"state":"definite_local_rejection",)"
              R"("reported_input_tokens":null,"cached_input_tokens":null,"output_tokens":null})");
}

// ---------------------------------------------------------------- TreeEntry

TEST(RecordsTreeEntry, ReadsTheFourKeysAndSkipsTheRest) {
    // Neither sha nor url belongs to the record, so both are skipped. The size is missing here and
    // must read as no value, not as 0.
    EXPECT_EQ(parse_ok<TreeEntry>(R"({"path":"skills/a/SKILL.md","mode":"100644","type":"blob",)"
                                  R"("sha":"3f2a","url":"https://api.github.com/x"})"),
              (TreeEntry{"skills/a/SKILL.md", "100644", "blob", std::nullopt}));
    EXPECT_EQ(parse_ok<TreeEntry>(R"({"path":"a","mode":"100644","type":"blob","size":1234})"),
              (TreeEntry{"a", "100644", "blob", 1234}));
    // The mode is kept as a string, which preserves the leading zero of 040000; a JSON number may
    // not begin with one.
    EXPECT_EQ(parse_ok<TreeEntry>(R"({"path":"d","mode":"040000","type":"tree","size":null})"),
              (TreeEntry{"d", "040000", "tree", std::nullopt}));
    // A size of 0 is a real size and stays distinct from an absent one.
    EXPECT_EQ(parse_ok<TreeEntry>(R"(["l","120000","blob",0])"), (TreeEntry{"l", "120000", "blob", 0}));

    // Entries keep the order of the listing. The paths run b then a, so a reader that sorted them
    // would fail here.
    const auto listing = parse_ok<std::vector<TreeEntry>>(
        R"([{"path":"b","mode":"1","type":"blob"},{"path":"a","mode":"2","type":"tree","size":3}])");
    EXPECT_EQ(listing, (std::vector<TreeEntry>{{"b", "1", "blob", std::nullopt}, {"a", "2", "tree", 3}}));
}

TEST(RecordsTreeEntry, Refusals) {
    // Required keys are reported in declaration order, which is why the empty object names path
    // although mode and type are missing too. Only size may be left out, and only from the object
    // form: the three-element array is refused although the same three keys suffice in an object.
    expect_rows<TreeEntry>({
        {"{}", "missing field `path` at line 1 column 2", "missing field `path`"},
        {R"({"mode":"1","type":"blob"})", "missing field `path` at line 1 column 26", "missing field `path`"},
        {R"({"path":"p","type":"blob"})", "missing field `mode` at line 1 column 26", "missing field `mode`"},
        {R"({"path":"p","mode":"1"})", "missing field `type` at line 1 column 23", "missing field `type`"},
        {R"({"path":"p","mode":100644,"type":"blob"})", "invalid type: integer `100644`, expected a string at line 1 column 25",
         "invalid type: integer `100644`, expected a string"},
        {R"({"path":"p","mode":"1","type":"blob","size":-1})", "invalid value: integer `-1`, expected usize at line 1 column 46",
         "invalid value: integer `-1`, expected usize"},
        {R"({"path":"p","mode":"1","type":"blob","size":"12"})",
         "invalid type: string \"12\", expected usize at line 1 column 48", "invalid type: string \"12\", expected usize"},
        {R"(["p","1","blob"])", "invalid length 3, expected struct TreeEntry with 4 elements at line 1 column 16",
         "invalid length 3, expected struct TreeEntry with 4 elements"},
        {R"({"path":"p","mode":"1","type":"blob","path":"q"})", "duplicate field `path` at line 1 column 43", kOk},
    });
    // Inside a listing the first bad entry's message comes through unchanged.
    EXPECT_EQ(text_outcome<std::vector<TreeEntry>>(R"([{"path":"a","mode":"1","type":"blob"},{"path":"b","mode":"1"}])"),
                                                   "missing field `type` at line 1 column 62");
    // On this road the message does not tell which entry was bad. On the text road the column
    // does, since it counts from the start of the listing: 1 for the bracket, 37 for the first
    // entry, 1 for the comma and 23 for the second entry make 62, its closing brace.
    EXPECT_EQ(value_outcome<std::vector<TreeEntry>>(R"([{"path":"a","mode":"1","type":"blob"},{"path":"b","mode":"1"}])"),
              "missing field `type`");
    EXPECT_EQ(text_outcome<std::vector<TreeEntry>>("[]"), kOk);
    // The wrong type is noticed before the opening brace counts as read, hence column 0 and not 1.
    EXPECT_EQ(text_outcome<std::vector<TreeEntry>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

// ---------------------------------------------------------------- ContextFileFinding

TEST(RecordsContextFileFinding, ReadsBothFormsAndRefusesUnknownKeys) {
    // Findings are kept as they come, with empty and repeated strings left in and their order
    // unchanged.
    EXPECT_EQ(parse_ok<ContextFileFinding>(R"({"path":"src/a.rs","findings":["x","",""]})"),
              (ContextFileFinding{"src/a.rs", {"x", "", ""}}));
    EXPECT_EQ(parse_ok<ContextFileFinding>(R"({"findings":[],"path":"b"})"), (ContextFileFinding{"b", {}}));
    EXPECT_EQ(parse_ok<ContextFileFinding>(R"(["c",["y"]])"), (ContextFileFinding{"c", {"y"}}));

    // Unlike the request record and the tree entry, this record refuses a key it does not know.
    // The refusal comes at the end of the key, before its value is read: note, with its quotes,
    // fills columns 27 to 32. It also comes before the check for missing fields, so the row with
    // Path complains about the spelling and not about the absent path.
    expect_rows<ContextFileFinding>({
        {R"({"path":"a","findings":[],"note":1})", "unknown field `note`, expected `path` or `findings` at line 1 column 32",
         "unknown field `note`, expected `path` or `findings`"},
        // A differently cased key is still unknown, not a second spelling.
        {R"({"Path":"a","findings":[]})", "unknown field `Path`, expected `path` or `findings` at line 1 column 7",
         "unknown field `Path`, expected `path` or `findings`"},
        {R"({"path":"a"})", "missing field `findings` at line 1 column 12", "missing field `findings`"},
        {R"({"findings":[]})", "missing field `path` at line 1 column 15", "missing field `path`"},
        {R"({"path":"a","findings":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 26",
         "invalid type: string \"x\", expected a sequence"},
        {R"({"path":"a","findings":null})", "invalid type: null, expected a sequence at line 1 column 27",
         "invalid type: null, expected a sequence"},
        {R"(["a"])", "invalid length 1, expected struct ContextFileFinding with 2 elements at line 1 column 5",
         "invalid length 1, expected struct ContextFileFinding with 2 elements"},
        {"5", "invalid type: integer `5`, expected struct ContextFileFinding at line 1 column 1",
         "invalid type: integer `5`, expected struct ContextFileFinding"},
    });
}

TEST(RecordsContextFileFinding, WrittenFormIsPathThenFindings) {
    EXPECT_EQ(json::write_compact(ContextFileFinding{"src/a.rs", {"one", "two \"quoted\""}}),
              R"({"path":"src/a.rs","findings":["one","two \"quoted\""]})");
    // Empty members are still written out. The reader requires both keys, so leaving one out would
    // produce text that it refuses.
    EXPECT_EQ(json::write_compact(ContextFileFinding{"", {}}), R"({"path":"","findings":[]})");
}

// ---------------------------------------------------------------- stream chunk parts

TEST(RecordsSseRecords, EveryKeyMayBeMissing) {
    // A choice can be read from an empty array as well as from an empty object, and missing places
    // take their defaults. The delta and the tool call are stricter: Refusals shows them rejecting
    // an array that is too short.
    EXPECT_EQ(parse_ok<SseChoice>("{}"), SseChoice{});
    EXPECT_EQ(parse_ok<SseChoice>("[]"), SseChoice{});
    EXPECT_EQ(parse_ok<SseChoice>(R"({"finish_reason":null})"), SseChoice{});
    EXPECT_EQ(parse_ok<SseChoice>(R"([{"content":"x"}])"), (SseChoice{SseDelta{"x", {}, {}, {}}, std::nullopt}));
    EXPECT_EQ(parse_ok<SseChoice>(R"([{},"stop"])"), (SseChoice{SseDelta{}, "stop"}));
    // The keys index and logprobs are not part of the record and are skipped.
    EXPECT_EQ(parse_ok<SseChoice>(
                  R"({"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":"length"})"),
              (SseChoice{SseDelta{"Hi", {}, {}, {}}, "length"}));

    EXPECT_EQ(parse_ok<SseDelta>("{}"), SseDelta{});
    // Both reasoning keys are kept apart. The positional initializer lists reasoning_content
    // before reasoning, the reverse of the text, and as both are strings a swap would still
    // compile.
    EXPECT_EQ(parse_ok<SseDelta>(R"({"tool_calls":null,"reasoning":"r","reasoning_content":"rc"})"),
              (SseDelta{{}, "rc", "r", {}}));

    EXPECT_EQ(parse_ok<SseToolCall>("{}"), SseToolCall{});
    // The arguments are an unfinished piece of JSON. They must stay plain text, because a reader
    // that tried to parse them would fail on such a fragment. The index was left out and reads as
    // 0.
    EXPECT_EQ(parse_ok<SseToolCall>(R"({"function":{"arguments":"{\"pa"}})"),
              (SseToolCall{0, {}, SseFunction{{}, "{\"pa"}}));
    EXPECT_EQ(parse_ok<SseToolCall>(R"({"type":"function","id":"call_1","index":2,"function":{"name":"read_file"}})"),
              (SseToolCall{2, "call_1", SseFunction{"read_file", {}}}));

    // One list may mix object and array forms of a tool call. The first call has empty arguments,
    // which is a present value, while the nulls of the second leave its id and function absent.
    const auto delta = parse_ok<SseDelta>(
        R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":""}},[1,null,null]]})");
    EXPECT_EQ(delta, (SseDelta{{}, {}, {}, std::vector<SseToolCall>{{0, "a", SseFunction{"f", ""}}, {1, {}, {}}}}));
}

TEST(RecordsSseRecords, Refusals) {
    // A delta may be missing but may not be null, whereas a null finish_reason is accepted. The
    // difference matters to anyone changing a field between defaulted and optional.
    expect_rows<SseChoice>({
        {R"({"delta":null})", "invalid type: null, expected struct SseDelta at line 1 column 13",
         "invalid type: null, expected struct SseDelta"},
        {R"({"delta":{"content":5}})", "invalid type: integer `5`, expected a string at line 1 column 21",
         "invalid type: integer `5`, expected a string"},
        {R"({"finish_reason":1})", "invalid type: integer `1`, expected a string at line 1 column 18",
         "invalid type: integer `1`, expected a string"},
        {R"([{},"stop",1])", "trailing characters at line 1 column 12", "invalid length 3, expected fewer elements in array"},
        {R"("stop")", "invalid type: string \"stop\", expected struct SseChoice at line 1 column 6",
         "invalid type: string \"stop\", expected struct SseChoice"},
    });
    // The index has a default for a missing key, yet null is refused. Likewise an empty object is
    // a valid function, but an empty array is not, because the array form must give both places.
    expect_rows<SseToolCall>({
        {R"({"index":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11",
         "invalid value: integer `-1`, expected usize"},
        {R"({"index":null})", "invalid type: null, expected usize at line 1 column 13",
         "invalid type: null, expected usize"},
        {R"({"index":1.0})", "invalid type: floating point `1.0`, expected usize at line 1 column 12",
         "invalid type: floating point `1.0`, expected usize"},
        {"[0]", "invalid length 1, expected struct SseToolCall with 3 elements at line 1 column 3",
         "invalid length 1, expected struct SseToolCall with 3 elements"},
        {R"({"function":[]})", "invalid length 0, expected struct SseFunction with 2 elements at line 1 column 14",
         "invalid length 0, expected struct SseFunction with 2 elements"},
        {R"({"function":"f"})", "invalid type: string \"f\", expected struct SseFunction at line 1 column 15",
         "invalid type: string \"f\", expected struct SseFunction"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", kOk},
    });
    // The object given for tool_calls is refused at column 14, which is the colon: the type is
    // judged from the next byte before that byte is consumed.
    expect_rows<SseDelta>({
        {"[null]", "invalid length 1, expected struct SseDelta with 4 elements at line 1 column 6",
         "invalid length 1, expected struct SseDelta with 4 elements"},
        {R"({"tool_calls":{}})", "invalid type: map, expected a sequence at line 1 column 14",
         "invalid type: map, expected a sequence"},
        {R"({"tool_calls":[{},{"index":"1"}]})", "invalid type: string \"1\", expected usize at line 1 column 30",
         "invalid type: string \"1\", expected usize"},
    });
}

// ---------------------------------------------------------------- round trip
// Written, then read back on both roads, a generated record is unchanged.

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Joins 0 to 4 fragments. The result may be empty even when fragments were drawn, because the
    // empty string is one of them. The others include quotes, backslashes and control characters,
    // which a JSON writer has to escape.
    std::string text() {
        static constexpr std::string_view kFragments[] = {"a", "qa-1-2", " ", "\"", "\\", "/", "\n", "\r", "\t",
                                                       "\x01", "\x1f", "\x7f", "é", "日本", "😀", "\u2028", ""};
        std::string out;
        for (std::size_t n = below(5); n > 0; --n) out += kFragments[below(std::size(kFragments))];
        return out;
    }
    // A third of the draws go to the two ends of the range, a third to values below 1000, and the
    // rest to full 64-bit numbers. Purely random 64-bit values would almost never hit 0 or the
    // maximum.
    std::uint64_t count() {
        switch (below(3)) {
            case 0: return below(2) == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
            case 1: return below(1000);
            default: return rng_();
        }
    }
    // About one draw in three gives no value. Since count can also return 0, a record that
    // confused absent with zero would be caught.
    std::optional<std::uint64_t> maybe_count() {
        if (below(3) == 0) return std::nullopt;
        return count();
    }
    // Gives a value from 0 to n - 1. n must not be 0, since the remainder would then be undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

private:
    // Each draw advances this state, so adding or reordering draws changes every record generated
    // afterwards.
    std::mt19937_64 rng_;
};

// Starts a new generator with the same seed for each record type, so a change to one type's recipe
// leaves the records of the other as they were. A failed ASSERT returns from this helper only; the
// calling test goes on with the next type.
template <class T, class Make>
void expect_round_trip(Make make) {
    Generator gen(42);
    for (int i = 0; i < 500; ++i) {
        const T record = make(gen);
        const std::string text = json::write_compact(record);
        auto from_text = json::parse<T>(text);
        ASSERT_TRUE(from_text) << text << ": " << from_text.error().to_string();
        ASSERT_EQ(*from_text, record) << text;
        // The value road is fed from to_value, not from the written text, so it checks that
        // conversion too.
        auto from_value = json::read<T>(json::to_value(record));
        ASSERT_TRUE(from_value) << text << ": " << from_value.error().to_string();
        ASSERT_EQ(*from_value, record) << text;
        auto from_pretty = json::parse<T>(json::write_pretty(record));
        ASSERT_TRUE(from_pretty) << text;
        ASSERT_EQ(*from_pretty, record) << text;
    }
}

TEST(RecordsSharedReadersRoundTrip, GeneratedRecordsReadBackUnchanged) {
    // Elements of a braced list are evaluated from left to right, which function arguments are
    // not, so the draws reach the fields in a fixed order.
    expect_round_trip<RequestRecord>([](Generator& g) {
        // The number given to below must match the length of this list. A new state has to be
        // added here and counted there, or the round trip will not cover it.
        static constexpr RequestRecordState kStates[] = {RequestRecordState::InFlight, RequestRecordState::Completed,
                                                         RequestRecordState::Unresolved,
                                                         RequestRecordState::DefiniteLocalRejection};
        return RequestRecord{g.text(), g.count(), kStates[g.below(4)], g.maybe_count(), g.maybe_count(),
                             g.maybe_count()};
    });
    expect_round_trip<ContextFileFinding>([](Generator& g) {
        ContextFileFinding f{g.text(), {}};
        for (std::size_t n = g.below(4); n > 0; --n) f.findings.push_back(g.text());
        return f;
    });
}

}  // namespace
