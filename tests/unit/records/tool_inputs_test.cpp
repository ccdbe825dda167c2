// The tool input records as the model's arguments reach them: the JSON text
// step, the object and positional forms, the refusal texts the model reads,
// and a generated check that both forms of every record read alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "records/tool_inputs.hpp"

namespace {

using namespace records;

// Stands for an accepted call, so accepted and refused arguments can share one table of strings.
// It says nothing about the values read; the tests built on `read_ok` compare those.
constexpr std::string_view kOk = "ok";

// Reduces the result for any record type to one string, which gives every instantiation the same
// signature and lets `call` keep them all in a single map.
template <class T>
std::string outcome_of(json::Value arguments) {
    auto input = read_tool_input<T>(std::move(arguments));
    return input ? std::string(kOk) : input.error();
}

// What the model gets back for a call of `tool` with the arguments `text`.
std::string call(std::string_view tool, std::string_view text) {
    // Built once, on the first call, and then shared by the rows that follow. A tool named in a
    // row but not listed here makes `at` throw `std::out_of_range` once its arguments have parsed,
    // so a new tool needs an entry here before it gets rows.
    static const std::map<std::string_view, std::function<std::string(json::Value)>> readers = {
        {"read_file", outcome_of<ReadFileInput>},       {"read_files", outcome_of<ReadFilesInput>},
        {"write_file", outcome_of<WriteFileInput>},     {"edit_file", outcome_of<FileEditRequest>},
        {"apply_edits", outcome_of<ApplyEditsRequest>}, {"list_files", outcome_of<ListFilesInput>},
        {"search_text", outcome_of<SearchTextInput>},   {"run_command", outcome_of<RunCommandInput>},
        {"git_status", outcome_of<GitStatusInput>},     {"git_diff", outcome_of<GitDiffInput>},
    };
    // A failure here returns before the reader is looked up. That is why malformed text gives
    // "Invalid JSON arguments for tool ..." while well-formed JSON of the wrong shape gives
    // "Invalid ... arguments: ..." from the second step.
    auto arguments = parse_tool_arguments(tool, text);
    if (!arguments) return arguments.error();
    return readers.at(tool)(std::move(*arguments));
}

// Runs the same two steps as `call` but hands back the typed record. A refusal is recorded with
// `ADD_FAILURE` because gtest's `ASSERT_` macros cannot be used in a function that returns a
// value. The default record returned then may happen to equal the expected one, as with
// `ListFilesInput{}`, but the test has failed already.
template <class T>
T read_ok(std::string_view text) {
    // The tool name comes from the record type's own trait, so a caller names only the type and
    // cannot pair it with another tool's name.
    auto arguments = parse_tool_arguments(ToolArguments<T>::tool, text);
    if (!arguments) {
        ADD_FAILURE() << text << ": " << arguments.error();
        return T{};
    }
    auto input = read_tool_input<T>(std::move(*arguments));
    if (!input) {
        ADD_FAILURE() << text << ": " << input.error();
        return T{};
    }
    // `*input` names a part of a local object, which a plain return would copy; the move hands
    // over the record's strings and lists instead.
    return std::move(*input);
}

// The views do not own their text. That holds up here because the rows are written from string
// literals and `kOk`, which outlive every test.
struct Row {
    std::string_view tool;
    std::string_view arguments;
    std::string_view expected;
};

// `EXPECT_EQ` rather than `ASSERT_EQ` lets the remaining rows run after a mismatch, and the
// streamed tool and arguments tell which row of the table failed.
void expect_rows(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        EXPECT_EQ(call(row.tool, row.arguments), row.expected) << row.tool << " " << row.arguments;
    }
}

// ---------------------------------------------------------------- the two steps

TEST(RecordsToolInputs, ArgumentsThatAreNotJsonNameTheToolAndThePosition) {
    expect_rows({
        {"read_file", "", "Invalid JSON arguments for tool 'read_file': EOF while parsing a value at line 1 column 0"},
        {"git_diff", "{", "Invalid JSON arguments for tool 'git_diff': EOF while parsing an object at line 1 column 1"},
        {"write_file", R"({"path":})",
         "Invalid JSON arguments for tool 'write_file': expected value at line 1 column 9"},
        {"list_files", "{} x", "Invalid JSON arguments for tool 'list_files': trailing characters at line 1 column 4"},
        {"run_command", "{\n\"command\": 'ls'}",
         "Invalid JSON arguments for tool 'run_command': expected value at line 2 column 12"},
    });
}

// The bare `5` is valid JSON, so each row gets past the parse step and is refused by the record
// reader, whose message must carry both the tool name and the record's type name.
TEST(RecordsToolInputs, EachToolNamesItselfInItsRefusal) {
    // One literal row per tool, so a misspelt tool name cannot hide behind a
    // message built the same way as the code builds it.
    expect_rows({
        {"read_file", "5", "Invalid read_file arguments: invalid type: integer `5`, expected struct ReadFileInput"},
        {"read_files", "5", "Invalid read_files arguments: invalid type: integer `5`, expected struct ReadFilesInput"},
        {"write_file", "5", "Invalid write_file arguments: invalid type: integer `5`, expected struct WriteFileInput"},
        {"edit_file", "5", "Invalid edit_file arguments: invalid type: integer `5`, expected struct FileEditRequest"},
        {"apply_edits", "5",
         "Invalid apply_edits arguments: invalid type: integer `5`, expected struct ApplyEditsRequest"},
        {"list_files", "5", "Invalid list_files arguments: invalid type: integer `5`, expected struct ListFilesInput"},
        {"search_text", "5",
         "Invalid search_text arguments: invalid type: integer `5`, expected struct SearchTextInput"},
        {"run_command", "5",
         "Invalid run_command arguments: invalid type: integer `5`, expected struct RunCommandInput"},
        {"git_status", "5", "Invalid git_status arguments: invalid type: integer `5`, expected struct GitStatusInput"},
        {"git_diff", "5", "Invalid git_diff arguments: invalid type: integer `5`, expected struct GitDiffInput"},
    });
}

// ---------------------------------------------------------------- refusals

TEST(RecordsToolInputs, WholeRecordOfTheWrongKindOrLength) {
    // The positional form needs exactly one element per field, optional ones included: `["a.txt"]`
    // is refused although the other three fields of read_file may be null. Too short an array
    // reports its length and the full count, so 1 against "with 4 elements"; too long a one
    // reports its length and "expected fewer elements in array", as with 5. The noun follows the
    // count, "1 element" but "3 elements".
    expect_rows({
        {"read_file", "null", "Invalid read_file arguments: invalid type: null, expected struct ReadFileInput"},
        {"read_file", R"("a.txt")",
         "Invalid read_file arguments: invalid type: string \"a.txt\", expected struct ReadFileInput"},
        {"read_file", "true", "Invalid read_file arguments: invalid type: boolean `true`, expected struct ReadFileInput"},
        {"read_file", "[]",
         "Invalid read_file arguments: invalid length 0, expected struct ReadFileInput with 4 elements"},
        {"read_file", R"(["a.txt"])",
         "Invalid read_file arguments: invalid length 1, expected struct ReadFileInput with 4 elements"},
        {"read_file", R"(["a.txt",null,null,null,null])",
         "Invalid read_file arguments: invalid length 5, expected fewer elements in array"},
        {"read_files", "[]",
         "Invalid read_files arguments: invalid length 0, expected struct ReadFilesInput with 1 element"},
        {"write_file", R"(["a"])",
         "Invalid write_file arguments: invalid length 1, expected struct WriteFileInput with 3 elements"},
        {"edit_file", "[]",
         "Invalid edit_file arguments: invalid length 0, expected struct FileEditRequest with 3 elements"},
        {"apply_edits", "[]",
         "Invalid apply_edits arguments: invalid length 0, expected struct ApplyEditsRequest with 1 element"},
        {"apply_edits", "[[],[]]", "Invalid apply_edits arguments: invalid length 2, expected fewer elements in array"},
        {"list_files", "[]",
         "Invalid list_files arguments: invalid length 0, expected struct ListFilesInput with 3 elements"},
        {"list_files", "[null]",
         "Invalid list_files arguments: invalid length 1, expected struct ListFilesInput with 3 elements"},
        {"search_text", R"(["q",null,null,null])",
         "Invalid search_text arguments: invalid length 4, expected struct SearchTextInput with 5 elements"},
        {"run_command", R"(["ls"])",
         "Invalid run_command arguments: invalid length 1, expected struct RunCommandInput with 5 elements"},
        {"git_status", "[]",
         "Invalid git_status arguments: invalid length 0, expected struct GitStatusInput with 1 element"},
        {"git_status", "[null,null]",
         "Invalid git_status arguments: invalid length 2, expected fewer elements in array"},
        {"git_diff", "[null,null]",
         "Invalid git_diff arguments: invalid length 2, expected struct GitDiffInput with 3 elements"},
    });
}

// Only the first absent required field is named, so `{}` for write_file reports `path` and says
// nothing of `content`. Optional fields never appear here. A gap inside a nested record is
// reported under the outer tool's name with no index: the second entry of `files` lacks `edits`,
// and the text does not say which entry it was.
TEST(RecordsToolInputs, MissingRequiredFieldsInDeclarationOrder) {
    expect_rows({
        {"read_file", "{}", "Invalid read_file arguments: missing field `path`"},
        // Keys match exactly: another case or another word is skipped.
        {"read_file", R"({"Path":"a.txt","file_path":"a.txt"})", "Invalid read_file arguments: missing field `path`"},
        {"read_files", "{}", "Invalid read_files arguments: missing field `requests`"},
        {"write_file", "{}", "Invalid write_file arguments: missing field `path`"},
        {"write_file", R"({"content":"x"})", "Invalid write_file arguments: missing field `path`"},
        {"write_file", R"({"path":"a"})", "Invalid write_file arguments: missing field `content`"},
        {"edit_file", "{}", "Invalid edit_file arguments: missing field `path`"},
        {"edit_file", R"({"path":"a","edits":[]})", "Invalid edit_file arguments: missing field `expected_hash`"},
        {"edit_file", R"({"path":"a","expected_hash":"h"})", "Invalid edit_file arguments: missing field `edits`"},
        {"edit_file", R"({"path":"a","expected_hash":"h","edits":[{}]})",
         "Invalid edit_file arguments: missing field `old_text`"},
        {"edit_file", R"({"path":"a","expected_hash":"h","edits":[{"old_text":"x"}]})",
         "Invalid edit_file arguments: missing field `new_text`"},
        {"apply_edits", "{}", "Invalid apply_edits arguments: missing field `files`"},
        {"apply_edits", R"({"files":[{"path":"a","expected_hash":"h","edits":[]},{"path":"b","expected_hash":"h"}]})",
         "Invalid apply_edits arguments: missing field `edits`"},
        {"search_text", R"({"is_regex":true})", "Invalid search_text arguments: missing field `query`"},
        {"run_command", R"({"args":["-l"]})", "Invalid run_command arguments: missing field `command`"},
    });
}

// Null in a required field counts as a value of the wrong kind, so the refusal says "invalid type:
// null" and not "missing field". List elements follow the same rule: a null inside `files` is not
// skipped. The last three rows show that null is accepted in each optional field they set,
// whatever its type.
TEST(RecordsToolInputs, NullIsAbsentOnlyForOptionalFields) {
    expect_rows({
        {"read_file", R"({"path":null})", "Invalid read_file arguments: invalid type: null, expected a string"},
        {"read_files", R"({"requests":null})", "Invalid read_files arguments: invalid type: null, expected a sequence"},
        {"edit_file", R"({"path":"a","expected_hash":null,"edits":[]})",
         "Invalid edit_file arguments: invalid type: null, expected a string"},
        {"edit_file", R"({"path":"a","expected_hash":"h","edits":null})",
         "Invalid edit_file arguments: invalid type: null, expected a sequence"},
        {"apply_edits", R"({"files":null})", "Invalid apply_edits arguments: invalid type: null, expected a sequence"},
        {"apply_edits", R"({"files":[null]})",
         "Invalid apply_edits arguments: invalid type: null, expected struct FileEditRequest"},
        {"search_text", R"({"query":null})", "Invalid search_text arguments: invalid type: null, expected a string"},
        {"run_command", R"({"command":null})", "Invalid run_command arguments: invalid type: null, expected a string"},
        {"write_file", R"({"path":"a","content":"","expected_hash":null})", kOk},
        {"run_command", R"({"command":"ls","args":null,"cwd":null,"timeout_ms":null,"env":null})", kOk},
        {"git_diff", R"({"staged":null,"paths":null,"cwd":null})", kOk},
    });
}

// Nothing is converted between kinds: neither `"true"` nor `1` passes for a boolean, and a lone
// string is not taken as a one-element list. Scalars are quoted in the message with their value,
// while sequences, maps and null are named by kind alone. `env` itself may be null, but a value
// inside it may not, because the map's values are plain strings.
TEST(RecordsToolInputs, FieldValuesOfTheWrongKind) {
    expect_rows({
        {"read_file", R"({"path":5})", "Invalid read_file arguments: invalid type: integer `5`, expected a string"},
        {"write_file", R"({"path":"a","content":["x"]})",
         "Invalid write_file arguments: invalid type: sequence, expected a string"},
        {"list_files", R"({"path":{}})", "Invalid list_files arguments: invalid type: map, expected a string"},
        {"list_files", R"({"glob_pattern":false})",
         "Invalid list_files arguments: invalid type: boolean `false`, expected a string"},
        {"search_text", R"({"query":"q","is_regex":"true"})",
         "Invalid search_text arguments: invalid type: string \"true\", expected a boolean"},
        {"search_text", R"({"query":"q","is_regex":1})",
         "Invalid search_text arguments: invalid type: integer `1`, expected a boolean"},
        {"git_diff", R"({"staged":"true"})",
         "Invalid git_diff arguments: invalid type: string \"true\", expected a boolean"},
        {"git_diff", R"({"paths":"src"})", "Invalid git_diff arguments: invalid type: string \"src\", expected a sequence"},
        {"git_diff", R"({"paths":["src",7]})", "Invalid git_diff arguments: invalid type: integer `7`, expected a string"},
        {"git_status", R"({"cwd":1.5})", "Invalid git_status arguments: invalid type: floating point `1.5`, expected a string"},
        {"run_command", R"({"command":"ls","args":"-l"})",
         "Invalid run_command arguments: invalid type: string \"-l\", expected a sequence"},
        {"run_command", R"({"command":"ls","args":[1]})",
         "Invalid run_command arguments: invalid type: integer `1`, expected a string"},
        {"run_command", R"({"command":"ls","env":{"A":1}})",
         "Invalid run_command arguments: invalid type: integer `1`, expected a string"},
        {"run_command", R"({"command":"ls","env":{"A":null}})",
         "Invalid run_command arguments: invalid type: null, expected a string"},
        {"run_command", R"({"command":"ls","env":[]})",
         "Invalid run_command arguments: invalid type: sequence, expected a map"},
        {"read_files", R"({"requests":{"path":"a"}})",
         "Invalid read_files arguments: invalid type: map, expected a sequence"},
        {"read_files", R"({"requests":["a"]})",
         "Invalid read_files arguments: invalid type: string \"a\", expected struct ReadFileInput"},
        {"edit_file", R"({"path":"a","expected_hash":"h","edits":"x"})",
         "Invalid edit_file arguments: invalid type: string \"x\", expected a sequence"},
        {"edit_file", R"({"path":"a","expected_hash":"h","edits":[["x"]]})",
         "Invalid edit_file arguments: invalid length 1, expected struct TextReplacement with 2 elements"},
        {"edit_file", R"({"path":"a","expected_hash":"h","edits":[["x","y","z"]]})",
         "Invalid edit_file arguments: invalid length 3, expected fewer elements in array"},
        {"apply_edits", R"({"files":[5]})",
         "Invalid apply_edits arguments: invalid type: integer `5`, expected struct FileEditRequest"},
    });
}

// A negative integer has the right kind but lies out of range, so it is an "invalid value";
// anything else refused here is an "invalid type". A number written with a point or an exponent is
// floating point even when whole: `3.0` is refused, and `2e0` is refused and shown as `2.0`. The
// largest accepted number is 18446744073709551615; one more no longer fits 64 bits, is read as
// floating point and is reported as such. `timeout_ms` names u64 where the other fields name
// usize.
TEST(RecordsToolInputs, SizesAndMillisecondsAcceptOnlyUnsignedIntegers) {
    expect_rows({
        {"read_file", R"({"path":"a","start_line":-1})",
         "Invalid read_file arguments: invalid value: integer `-1`, expected usize"},
        {"read_file", R"({"path":"a","start_line":1.5})",
         "Invalid read_file arguments: invalid type: floating point `1.5`, expected usize"},
        {"read_file", R"({"path":"a","end_line":3.0})",
         "Invalid read_file arguments: invalid type: floating point `3.0`, expected usize"},
        {"read_file", R"({"path":"a","max_lines":"3"})",
         "Invalid read_file arguments: invalid type: string \"3\", expected usize"},
        {"read_file", R"({"path":"a","max_lines":18446744073709551616})",
         "Invalid read_file arguments: invalid type: floating point `1.8446744073709552e+19`, expected usize"},
        {"list_files", R"({"max_depth":-2})", "Invalid list_files arguments: invalid value: integer `-2`, expected usize"},
        {"search_text", R"({"query":"q","max_matches":true})",
         "Invalid search_text arguments: invalid type: boolean `true`, expected usize"},
        {"search_text", R"({"query":"q","context_lines":2e0})",
         "Invalid search_text arguments: invalid type: floating point `2.0`, expected usize"},
        {"run_command", R"({"command":"ls","timeout_ms":-5})",
         "Invalid run_command arguments: invalid value: integer `-5`, expected u64"},
        {"run_command", R"({"command":"ls","timeout_ms":1000.0})",
         "Invalid run_command arguments: invalid type: floating point `1000.0`, expected u64"},
        {"run_command", R"({"command":"ls","timeout_ms":"1000"})",
         "Invalid run_command arguments: invalid type: string \"1000\", expected u64"},
        {"run_command", R"({"command":"ls","timeout_ms":18446744073709551616})",
         "Invalid run_command arguments: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"run_command", R"({"command":"ls","timeout_ms":18446744073709551615})", kOk},
    });
}

// In the first row `content` sorts before `path`, so the 7 is reported although the 5 was written
// first. In `{"args":5}` the required `command` is missing as well, yet the bad `args` wins,
// because the members present are read before absent ones are looked for. Swapping that order in
// the reader would change these texts.
TEST(RecordsToolInputs, TheFirstBadMemberInKeyOrderIsReported) {
    // Members are read in ascending byte order of their keys, whatever order
    // the model wrote them in, and before absent fields are settled.
    expect_rows({
        {"write_file", R"({"path":5,"content":7})",
         "Invalid write_file arguments: invalid type: integer `7`, expected a string"},
        {"read_file", R"({"start_line":-1,"path":"a","end_line":true})",
         "Invalid read_file arguments: invalid type: boolean `true`, expected usize"},
        {"read_file", R"({"start_line":-1,"max_lines":"x"})",
         "Invalid read_file arguments: invalid type: string \"x\", expected usize"},
        {"search_text", R"({"query":true,"path_pattern":5})",
         "Invalid search_text arguments: invalid type: integer `5`, expected a string"},
        {"search_text", R"({"query":"q","max_matches":-1,"context_lines":-2})",
         "Invalid search_text arguments: invalid value: integer `-2`, expected usize"},
        {"run_command", R"({"timeout_ms":-1,"env":5,"cwd":6,"args":7})",
         "Invalid run_command arguments: invalid type: integer `7`, expected a sequence"},
        {"run_command", R"({"args":5})", "Invalid run_command arguments: invalid type: integer `5`, expected a sequence"},
        {"git_diff", R"({"staged":1,"paths":2,"cwd":3})",
         "Invalid git_diff arguments: invalid type: integer `3`, expected a string"},
    });
}

// ---------------------------------------------------------------- what the tools get

TEST(RecordsToolInputs, ReadFileObjectAndPositionalFormsAgree) {
    // The expected value for three spellings of the same request: optional keys left out, an
    // optional key set to null, and nulls by position. The second spelling also carries an unknown
    // key `Path` whose value would be wrong for any field, which shows that unknown members are
    // skipped without being checked.
    const ReadFileInput only_path{"a.txt", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(read_ok<ReadFileInput>(R"({"path":"a.txt"})"), only_path);
    EXPECT_EQ(read_ok<ReadFileInput>(R"({"path":"a.txt","start_line":null,"Path":[1]})"), only_path);
    EXPECT_EQ(read_ok<ReadFileInput>(R"(["a.txt",null,null,null])"), only_path);

    // Uses both ends of the range. A `max_lines` of 0 must arrive as a present zero and not as an
    // absent field, and the literal 18446744073709551615 equals the maximum only where
    // `json::usize` is 64 bits wide.
    const ReadFileInput full{"b", 1, std::numeric_limits<json::usize>::max(), 0};
    EXPECT_EQ(read_ok<ReadFileInput>(R"({"max_lines":0,"end_line":18446744073709551615,"start_line":1,"path":"b"})"),
              full);
    EXPECT_EQ(read_ok<ReadFileInput>(R"(["b",1,18446744073709551615,0])"), full);
}

// A list may mix both forms, since each element is read on its own. The expected records with
// commas in their braces are wrapped in parentheses because the preprocessor would otherwise split
// them into several macro arguments.
TEST(RecordsToolInputs, ListsKeepOrderAndTakeEitherElementForm) {
    EXPECT_EQ(read_ok<ReadFilesInput>(R"({"requests":[]})"), ReadFilesInput{});
    EXPECT_EQ(read_ok<ReadFilesInput>(R"({"requests":[{"path":"a","max_lines":2},["b",null,3,null]]})"),
              (ReadFilesInput{{{"a", std::nullopt, std::nullopt, 2}, {"b", std::nullopt, 3, std::nullopt}}}));
    // The outer array is the record in positional form, the inner one is its single field
    // `requests`, and the object is the one element of that list.
    EXPECT_EQ(read_ok<ReadFilesInput>(R"([[{"path":"a"}]])"),
              (ReadFilesInput{{{"a", std::nullopt, std::nullopt, std::nullopt}}}));

    EXPECT_EQ(read_ok<FileEditRequest>(R"({"path":"a","expected_hash":"h","edits":[]})"), (FileEditRequest{"a", "h", {}}));
    // The object element gives `new_text` first and is still matched by name, whereas the pair
    // `["3","4"]` is matched by place: the old text, then the new.
    EXPECT_EQ(read_ok<FileEditRequest>(R"({"path":"a","expected_hash":"h","edits":[{"new_text":"2","old_text":"1"},["3","4"]]})"),
              (FileEditRequest{"a", "h", {{"1", "2"}, {"3", "4"}}}));

    EXPECT_EQ(read_ok<ApplyEditsRequest>(R"({"files":[]})"), ApplyEditsRequest{});
    // Reading inwards: the record, its `files` list, the first file by position, that file's list
    // of edits, and one edit by position. The second file is an object, so both forms sit side by
    // side. An empty `new_text` is a valid value.
    EXPECT_EQ(read_ok<ApplyEditsRequest>(R"([[["a","h",[["x",""]]],{"path":"b","expected_hash":"g","edits":[]}]])"),
              (ApplyEditsRequest{{{"a", "h", {{"x", ""}}}, {"b", "g", {}}}}));
}

// Absent is kept apart from empty: `content` as an empty string is a value, and in the git_diff
// rows `false` and `[]` arrive as present values that differ from the empty record `{}` gives. A
// tool can therefore tell "not said" from "said to be nothing".
TEST(RecordsToolInputs, OptionalFieldsAreAbsentWhenLeftOutOrNull) {
    EXPECT_EQ(read_ok<WriteFileInput>(R"({"path":"a","content":""})"), (WriteFileInput{"a", "", std::nullopt}));
    EXPECT_EQ(read_ok<WriteFileInput>(R"({"path":"a","content":"x\ny","expected_hash":"h"})"),
              (WriteFileInput{"a", "x\ny", "h"}));
    EXPECT_EQ(read_ok<WriteFileInput>(R"(["a","c",null])"), (WriteFileInput{"a", "c", std::nullopt}));

    // With no required field, an empty object and an array of nulls both yield the default record.
    // An empty array would not, because the positional form needs all three places.
    EXPECT_EQ(read_ok<ListFilesInput>("{}"), ListFilesInput{});
    EXPECT_EQ(read_ok<ListFilesInput>("[null,null,null]"), ListFilesInput{});
    EXPECT_EQ(read_ok<ListFilesInput>(R"({"path":"src","max_depth":2,"glob_pattern":"*.rs"})"),
              (ListFilesInput{"src", 2, "*.rs"}));

    EXPECT_EQ(read_ok<GitStatusInput>("{}"), GitStatusInput{});
    EXPECT_EQ(read_ok<GitStatusInput>(R"(["sub"])"), GitStatusInput{"sub"});

    EXPECT_EQ(read_ok<GitDiffInput>("{}"), GitDiffInput{});
    EXPECT_EQ(read_ok<GitDiffInput>(R"({"staged":false,"paths":[],"cwd":"."})"),
              (GitDiffInput{false, std::vector<std::string>{}, "."}));

    EXPECT_EQ(read_ok<SearchTextInput>(R"({"query":"fn main"})"), (SearchTextInput{"fn main", {}, {}, {}, {}}));
    // The 0 for `max_matches` stays a present zero; the row above shows how absent fields look,
    // with each optional left empty.
    EXPECT_EQ(read_ok<SearchTextInput>(R"(["a.*b",true,"src/**",0,3])"), (SearchTextInput{"a.*b", true, "src/**", 0, 3}));
}

TEST(RecordsToolInputs, RunCommandKeepsArgumentsAndEnvironmentAsGiven) {
    // The two raw literals are joined by the compiler into one JSON text. It holds the awkward
    // cases on purpose: an empty argument at the end of the list, an empty environment key, and
    // the key `A` given twice.
    const auto input = read_ok<RunCommandInput>(
        R"({"command":"cargo","args":["test","--","--nocapture",""],"cwd":"crate","timeout_ms":60000,)"
        R"("env":{"RUST_LOG":"debug","":"empty key","A":"1","A":"2"}})");
    // Arguments keep their order and the empty one is not dropped. For the repeated key the later
    // value wins, so `A` is "2" and the map has three entries from the four written.
    const RunCommandInput expected{
        "cargo",
        std::vector<std::string>{"test", "--", "--nocapture", ""},
        "crate",
        60000,
        std::map<std::string, std::string>{{"RUST_LOG", "debug"}, {"", "empty key"}, {"A", "2"}},
    };
    EXPECT_EQ(input, expected);
    // An empty `args` or `env` is read as a present, empty container, not as an absent field;
    // `cwd` and `timeout_ms` were left out and stay absent.
    EXPECT_EQ(read_ok<RunCommandInput>(R"({"command":"ls","args":[],"env":{}})"),
              (RunCommandInput{"ls", std::vector<std::string>{}, {}, {}, std::map<std::string, std::string>{}}));
}

// ---------------------------------------------------------------- generated forms
// For every input record, random field values are written once as an object
// (optional fields left out or null at random) and once as an array in the
// declaration order listed here; both must read, and read alike. A misspelt
// key, a field out of order or a wrong value type in a schema makes the two
// differ or fail.

enum class Kind { Text, OptText, OptSize, OptU64, OptFlag, OptTextList, OptTextMap, RecordList };

// `element` is set only for `Kind::RecordList`, where the generator dereferences it without a
// check; for other kinds it stays null. It does not own the shape it points to. Writing `struct`
// in the type also declares `RecordShape`, which is defined only after this type.
struct FieldShape {
    std::string_view key;
    Kind kind;
    const struct RecordShape* element = nullptr;
};

// The order of `fields` is the order of the positional form, so it has to follow the record's
// declaration. The object form goes by key alone and would not notice a swap.
struct RecordShape {
    std::vector<FieldShape> fields;
};

// Lists of records point to their element's shape, so the element shapes are declared first. They
// live at namespace scope, which keeps those pointers valid for the whole run.
const RecordShape kReadFile{{{"path", Kind::Text}, {"start_line", Kind::OptSize}, {"end_line", Kind::OptSize},
                            {"max_lines", Kind::OptSize}}};
const RecordShape kReadFiles{{{"requests", Kind::RecordList, &kReadFile}}};
const RecordShape kWriteFile{{{"path", Kind::Text}, {"content", Kind::Text}, {"expected_hash", Kind::OptText}}};
const RecordShape kTextReplacement{{{"old_text", Kind::Text}, {"new_text", Kind::Text}}};
const RecordShape kFileEdit{{{"path", Kind::Text}, {"expected_hash", Kind::Text},
                            {"edits", Kind::RecordList, &kTextReplacement}}};
// The deepest shape: a list of files, each with a list of replacements. The depth limit in
// `FormGenerator::value` has to leave room for both levels.
const RecordShape kApplyEdits{{{"files", Kind::RecordList, &kFileEdit}}};
const RecordShape kListFiles{{{"path", Kind::OptText}, {"max_depth", Kind::OptSize}, {"glob_pattern", Kind::OptText}}};
const RecordShape kSearchText{{{"query", Kind::Text}, {"is_regex", Kind::OptFlag}, {"path_pattern", Kind::OptText},
                              {"max_matches", Kind::OptSize}, {"context_lines", Kind::OptSize}}};
// `timeout_ms` has its own kind to mirror the u64 in the schema, though the generator draws its
// numbers in the same way as for sizes.
const RecordShape kRunCommand{{{"command", Kind::Text}, {"args", Kind::OptTextList}, {"cwd", Kind::OptText},
                              {"timeout_ms", Kind::OptU64}, {"env", Kind::OptTextMap}}};
const RecordShape kGitStatus{{{"cwd", Kind::OptText}}};
const RecordShape kGitDiff{{{"staged", Kind::OptFlag}, {"paths", Kind::OptTextList}, {"cwd", Kind::OptText}}};

// The random engine is the only state, and each draw moves it on. A given seed therefore replays
// the same records in the same build, but adding or reordering a draw changes every record after
// it.
class FormGenerator {
public:
    explicit FormGenerator(std::uint64_t seed) : rng_(seed) {}

    // The same record as an object and as an array.
    std::pair<json::Value, json::Value> forms(const RecordShape& shape, int depth = 0) {
        json::Object object;
        json::Array array;
        for (const FieldShape& f : shape.fields) {
            // Drawn once and used for both forms. Two separate draws would give two different
            // records and make the comparison meaningless.
            json::Value v = value(f, depth);
            // Must agree with the condition in `value` that allows a null: text and record lists
            // are the required kinds, and every other kind is optional.
            const bool optional = f.kind != Kind::Text && f.kind != Kind::RecordList;
            // A null optional is left out of the object about half the time and written as null
            // otherwise, which exercises both spellings of absence. The coin is tossed only for a
            // null, because `&&` stops early.
            if (!(optional && v.is_null() && coin())) object.set(std::string(f.key), v);
            // Pushed even when null, since the positional form is refused unless every place is
            // filled. The move comes last because the object needed the value first.
            array.push_back(std::move(v));
        }
        return {json::Value(std::move(object)), json::Value(std::move(array))};
    }

private:
    bool coin() { return (rng_() & 1) != 0; }
    // Gives 0 to n - 1. `n` must not be zero, as the remainder would then be undefined; the
    // callers pass fixed sizes above zero. The slight bias of the remainder does not matter for
    // test data.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    std::string text() {
        // Mixes characters that JSON must escape, multi-byte UTF-8 and text that itself looks like
        // JSON, such as `{}` and `null`. Fragments are joined whole, so a multi-byte character is
        // never cut in two.
        static constexpr std::string_view kFragments[] = {"a", "src/main.rs", " ", "\"", "\\", "\n", "\t", "é", "日本",
                                                       "😀", "", "[x]", "{}", "null"};
        std::string out;
        // Joins zero to three fragments. The count is drawn once, in the loop's initializer, and
        // the result may be empty, which must still read as a present string.
        for (std::size_t n = below(4); n > 0; --n) out += kFragments[below(std::size(kFragments))];
        return out;
    }

    // Picks one of four sources with equal chance: zero, the largest 64-bit value, a number below
    // 100, or any 64-bit number. A plain random draw would almost never hit the two ends.
    std::uint64_t count() {
        switch (below(4)) {
            case 0: return 0;
            case 1: return std::numeric_limits<std::uint64_t>::max();
            case 2: return below(100);
            default: return rng_();
        }
    }

    json::Value value(const FieldShape& f, int depth) {
        // Optional kinds come out null about one time in three. Required kinds never do, because
        // the reader refuses null for them and the round would fail.
        if (f.kind != Kind::Text && f.kind != Kind::RecordList && below(3) == 0) return json::Value();
        switch (f.kind) {
            case Kind::Text:
            case Kind::OptText: return json::Value(text());
            case Kind::OptSize:
            case Kind::OptU64: return json::Value(count());
            case Kind::OptFlag: return json::Value(coin());
            case Kind::OptTextList: {
                json::Array list;
                for (std::size_t n = below(4); n > 0; --n) list.emplace_back(text());
                return json::Value(std::move(list));
            }
            case Kind::OptTextMap: {
                json::Object map;
                // Short texts can repeat as keys, for instance two empty ones. Both forms receive
                // the same finished map, so a repeat cannot make them differ.
                for (std::size_t n = below(4); n > 0; --n) map.set(text(), json::Value(text()));
                return json::Value(std::move(map));
            }
            case Kind::RecordList: {
                json::Array list;
                // Lists hold up to three records at depths 0 and 1 and are empty from depth 2 on.
                // For apply_edits, `files` is filled at depth 0 and `edits` at depth 1, so the
                // limit still reaches the replacements while bounding how deep the generator
                // recurses.
                for (std::size_t n = depth < 2 ? below(4) : 0; n > 0; --n) {
                    // Each element is built in both forms and one is kept at random, so a list can
                    // mix objects and arrays. The list is built once, so an element has the same
                    // form inside the outer object and the outer array.
                    auto [object, array] = forms(*f.element, depth + 1);
                    list.push_back(coin() ? std::move(object) : std::move(array));
                }
                return json::Value(std::move(list));
            }
        }
        // Every enumerator returns inside the switch, so this is reached only by a value outside
        // the enumeration. Leaving out a `default` label lets compilers warn when a new kind is
        // not handled.
        return json::Value();
    }

    std::mt19937_64 rng_;
};

// Checks 300 records of one type. The assertions end only this function at the first bad round, so
// the calling test goes on to the next record type.
template <class T>
void expect_forms_agree(const RecordShape& shape, std::uint64_t seed) {
    FormGenerator gen(seed);
    for (int i = 0; i < 300; ++i) {
        auto [object, array] = gen.forms(shape);
        // Written out before the reads below, which consume the values; the texts serve only the
        // failure messages. The values go straight to the reader without passing through JSON
        // text.
        const std::string object_text = json::write_compact(object);
        const std::string array_text = json::write_compact(array);
        auto from_object = read_tool_input<T>(std::move(object));
        auto from_array = read_tool_input<T>(std::move(array));
        // The streamed `error()` is evaluated only when the assertion fails, that is, when there
        // is an error to read. These two checks must also stay ahead of the comparison, which
        // dereferences both results.
        ASSERT_TRUE(from_object) << object_text << ": " << from_object.error();
        ASSERT_TRUE(from_array) << array_text << ": " << from_array.error();
        ASSERT_EQ(*from_object, *from_array) << object_text << " vs " << array_text;
    }
}

TEST(RecordsToolInputs, GeneratedObjectAndArrayFormsReadAlike) {
    // Each type has to be paired with its own shape, since the template cannot check the match.
    // The fixed seeds make a failure repeatable, and a separate one per record means that changing
    // one shape leaves the values drawn for the others as they were.
    expect_forms_agree<ReadFileInput>(kReadFile, 1);
    expect_forms_agree<ReadFilesInput>(kReadFiles, 2);
    expect_forms_agree<WriteFileInput>(kWriteFile, 3);
    expect_forms_agree<FileEditRequest>(kFileEdit, 4);
    expect_forms_agree<ApplyEditsRequest>(kApplyEdits, 5);
    expect_forms_agree<ListFilesInput>(kListFiles, 6);
    expect_forms_agree<SearchTextInput>(kSearchText, 7);
    expect_forms_agree<RunCommandInput>(kRunCommand, 8);
    expect_forms_agree<GitStatusInput>(kGitStatus, 9);
    expect_forms_agree<GitDiffInput>(kGitDiff, 10);
}

}  // namespace
