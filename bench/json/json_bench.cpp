// Reading and writing the JSON lines the agent handles most: a protocol
// request, a session journal line, and a tool result carrying a large source
// file. Each case runs our library and nlohmann::json on the same text in the
// same process, so the rows can be compared directly:
//
//   BM_Parse_<Input>/ours          text -> json::Value
//   BM_Parse_<Input>/nlohmann      text -> nlohmann::json
//   BM_Parse_<Input>/ours_record   text -> declared record, no generic value
//   BM_Write_<Input>/ours          json::Value -> compact text
//   BM_Write_<Input>/nlohmann      nlohmann::json -> compact text (dump())
//   BM_Write_<Input>/ours_record   declared record -> compact text
//
// Throughput is reported against the size of the input line.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace bench {

enum class AccessMode { AskForApproval, AutoEdit, FullAccess };
enum class TaskMode { Agent, Plan };

struct TurnSettings {
    unsigned int version = 0;
    std::string provider_kind;
    std::string model_id;
    std::string reasoning;
    TaskMode task_mode = TaskMode::Agent;
    AccessMode approval_policy = AccessMode::AskForApproval;
    std::optional<unsigned int> max_steps;
};

struct TurnStartParams {
    std::string session_id;
    std::string turn_id;
    std::string user_message;
    std::vector<json::Value> attachments;
    std::string workspace_root;
    AccessMode access_mode = AccessMode::AskForApproval;
    bool compact_context = false;
    bool plan_mode = false;
    std::vector<std::string> selected_skill_names;
    std::optional<json::usize> max_context_tokens;
    std::optional<TurnSettings> turn_settings;
};

struct RequestLine {
    std::string version;
    std::string id;
    std::string method;
    TurnStartParams params;
};

struct ToolCompleted {
    std::string tool_call_id;
    std::string tool_name;
    bool is_error = false;
    unsigned long duration_ms = 0;
    std::string output_preview;
};

struct ToolResult {
    std::string tool_call_id;
    std::string tool_name;
    bool is_error = false;
    std::string content;
};

template <class Payload>
struct JournalLine {
    unsigned long seq_num = 0;
    unsigned int format_version = 0;
    std::string event_kind;
    std::string session_id;
    std::string turn_id;
    unsigned long timestamp = 0;
    Payload payload;
};

}  // namespace bench

template <>
struct json::EnumSchema<bench::AccessMode> {
    static constexpr std::array<json::EnumName<bench::AccessMode>, 3> names{{
        {"ask_for_approval", bench::AccessMode::AskForApproval},
        {"auto_edit", bench::AccessMode::AutoEdit},
        {"full_access", bench::AccessMode::FullAccess},
    }};
};

template <>
struct json::EnumSchema<bench::TaskMode> {
    static constexpr std::array<json::EnumName<bench::TaskMode>, 2> names{{
        {"agent", bench::TaskMode::Agent},
        {"plan", bench::TaskMode::Plan},
    }};
};

template <>
struct json::Schema<bench::TurnSettings> {
    using T = bench::TurnSettings;
    static constexpr std::string_view name = "TurnSettings";
    static inline const auto fields = std::make_tuple(
        json::required("version", &T::version), json::required("provider_kind", &T::provider_kind),
        json::required("model_id", &T::model_id), json::required("reasoning", &T::reasoning),
        json::required("task_mode", &T::task_mode), json::required("approval_policy", &T::approval_policy),
        json::optional("max_steps", &T::max_steps));
};

template <>
struct json::Schema<bench::TurnStartParams> {
    using T = bench::TurnStartParams;
    static constexpr std::string_view name = "TurnStartParams";
    static inline const auto fields = std::make_tuple(
        json::required("session_id", &T::session_id), json::required("turn_id", &T::turn_id),
        json::required("user_message", &T::user_message), json::defaulted("attachments", &T::attachments),
        json::required("workspace_root", &T::workspace_root), json::required("access_mode", &T::access_mode),
        json::defaulted("compact_context", &T::compact_context), json::defaulted("plan_mode", &T::plan_mode),
        json::defaulted("selected_skill_names", &T::selected_skill_names),
        json::optional("max_context_tokens", &T::max_context_tokens),
        json::optional("turn_settings", &T::turn_settings));
};

template <>
struct json::Schema<bench::RequestLine> {
    using T = bench::RequestLine;
    static constexpr std::string_view name = "RequestLine";
    static inline const auto fields =
        std::make_tuple(json::required("version", &T::version), json::required("id", &T::id),
                        json::required("method", &T::method), json::required("params", &T::params));
};

template <>
struct json::Schema<bench::ToolCompleted> {
    using T = bench::ToolCompleted;
    static constexpr std::string_view name = "ToolCompleted";
    static inline const auto fields = std::make_tuple(
        json::required("tool_call_id", &T::tool_call_id), json::required("tool_name", &T::tool_name),
        json::required("is_error", &T::is_error), json::required("duration_ms", &T::duration_ms),
        json::required("output_preview", &T::output_preview));
};

template <>
struct json::Schema<bench::ToolResult> {
    using T = bench::ToolResult;
    static constexpr std::string_view name = "ToolResult";
    static inline const auto fields = std::make_tuple(
        json::required("tool_call_id", &T::tool_call_id), json::required("tool_name", &T::tool_name),
        json::required("is_error", &T::is_error), json::required("content", &T::content));
};

template <class Payload>
struct json::Schema<bench::JournalLine<Payload>> {
    using T = bench::JournalLine<Payload>;
    static constexpr std::string_view name = "JournalLine";
    static inline const auto fields = std::make_tuple(
        json::required("seq_num", &T::seq_num), json::required("format_version", &T::format_version),
        json::required("event_kind", &T::event_kind), json::required("session_id", &T::session_id),
        json::required("turn_id", &T::turn_id), json::required("timestamp", &T::timestamp),
        json::required("payload", &T::payload));
};

namespace bench {
namespace {

// ------------------------------------------------------------------ inputs

std::string request_line() {
    return R"({"version":"0.1","id":"req-42","method":"turn/start","params":{"session_id":"sess-1734160000000-3",)"
           R"("turn_id":"turn-1734160000000-7","user_message":"Please refactor the parser in src/json/text_reader.cpp )"
           R"(and add tests","attachments":[],"workspace_root":"/home/user/project","access_mode":"ask_for_approval",)"
           R"("compact_context":false,"plan_mode":false,"selected_skill_names":[],"max_context_tokens":200000,)"
           R"("turn_settings":{"version":1,"provider_kind":"custom_openai_compatible","model_id":"qwen3-coder",)"
           R"("reasoning":"auto","task_mode":"agent","approval_policy":"ask_for_approval","max_steps":50}}})";
}

// About 300 bytes of command output: lines, quotes, a path, a tab.
std::string output_preview() {
    return "running 14 tests\n"
           "test json::reader::parses_nested ... ok\n"
           "test json::reader::reports_position ... ok\n"
           "test json::writer::escapes \"quotes\" and \\backslashes\\ ... ok\n"
           "test records::turn_settings::defaults ... FAILED\n"
           "\tassertion failed: left == right\n"
           "\t  left: \"agent\", right: \"plan\"\n"
           "test result: FAILED. 13 passed; 1 failed; finished in 0.42s\n";
}

std::string journal_line() {
    JournalLine<ToolCompleted> line;
    line.seq_num = 1234;
    line.format_version = 1;
    line.event_kind = "tool_completed";
    line.session_id = "sess-1734160000000-3";
    line.turn_id = "turn-1734160000000-7";
    line.timestamp = 1734160000123;
    line.payload = {"call_8f3a2c9d41b7e605", "run_command", false, 2417, output_preview()};
    return json::write_compact(line);
}

// A deterministic source file of at least `bytes` bytes built from lines
// like those a coding agent reads: indentation with tabs, string literals
// with quotes and escapes, comments with non-ASCII text.
std::string source_text(std::size_t bytes) {
    static constexpr std::string_view kLines[] = {
        "#include \"json/text_reader.hpp\"",
        "#include <string_view>",
        "namespace json {",
        "}  // namespace json",
        "",
        "// Reads one value; the caller checks for trailing characters.",
        "bool TextReader::parse_value(Value& out) {",
        "\tconst int c = peek_nonws();",
        "\tif (c == '\"') return parse_string(out.as_string());",
        "\tif (c == '\\\\') return fail_next(\"invalid escape\");",
        "\t\tstd::printf(\"%s:%d: \\\"%s\\\"\\n\", file, line, text.c_str());",
        "\t\treturn fail_at(\"EOF while parsing a string\", text_.size());",
        "\tfor (std::size_t i = 0; i < n; ++i) sum += data[i] * 31u;",
        "\t// Größe in Bytes — nicht in Zeichen (naïve Zählung wäre falsch).",
        "\tconst char* path = \"C:\\\\Users\\\\dev\\\\project\\\\src\";",
        "\tauto label = u8\"Résumé → 日本語 テキスト ✓\";",
        "\t\tcase '\\t': out += \"\\\\t\"; break;",
        "\t}",
        "}",
        "\tstatic constexpr double kRatio = 1.6180339887;  // φ",
        "\tif (!r.colon() || !r.skip_value()) return false;",
        "\tstd::string message = \"unknown field `\" + std::string(key) + \"`\";",
    };
    constexpr std::size_t kCount = sizeof kLines / sizeof kLines[0];
    std::string out;
    out.reserve(bytes + 128);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    while (out.size() < bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        out += kLines[(state >> 33) % kCount];
        out += '\n';
    }
    return out;
}

std::string tool_result_line() {
    JournalLine<ToolResult> line;
    line.seq_num = 1235;
    line.format_version = 1;
    line.event_kind = "tool_result";
    line.session_id = "sess-1734160000000-3";
    line.turn_id = "turn-1734160000000-7";
    line.timestamp = 1734160000456;
    line.payload = {"call_0c1d2e3f4a5b6c7d", "read_file", false, source_text(std::size_t{1} << 20)};
    return json::write_compact(line);
}

// ------------------------------------------------------------------ checks

// The comparison only means something if both libraries read and write the
// same document; a mismatch makes the run worthless, so it stops here.
[[noreturn]] void die(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "json_bench: %.*s (%.*s)\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(input.size()), input.data());
    std::exit(1);
}

template <class Record>
void check_input(std::string_view name, const std::string& text) {
    auto ours = json::parse_value(text);
    if (!ours) die("our reader refused the input: " + ours.error().to_string(), name);
    const nlohmann::json theirs = nlohmann::json::parse(text);
    // Both write generic objects with keys in byte order.
    if (json::write_compact(*ours) != theirs.dump()) die("the two writers disagree", name);
    auto record = json::parse<Record>(text);
    if (!record) die("the record refused the input: " + record.error().to_string(), name);
    // The input lists every member in declaration order, so the record
    // writes it back byte for byte.
    if (json::write_compact(*record) != text) die("the record does not write the input back", name);
}

// ------------------------------------------------------------------ cases

void parse_ours(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = json::parse_value(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Record>
void parse_record(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = json::parse<Record>(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_ours(benchmark::State& state, const std::string& text) {
    const json::Value value = *json::parse_value(text);
    for (auto _ : state) {
        std::string out = json::write_compact(value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_nlohmann(benchmark::State& state, const std::string& text) {
    const nlohmann::json value = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Record>
void write_record(benchmark::State& state, const std::string& text) {
    const Record record = *json::parse<Record>(text);
    for (auto _ : state) {
        std::string out = json::write_compact(record);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Record>
void register_input(const std::string& name, const std::string& text) {
    check_input<Record>(name, text);
    // The registered callbacks outlive this call; the texts live in the
    // static `inputs` below.
    const std::string* t = &text;
    const auto add = [&](const std::string& op, const char* who, void (*fn)(benchmark::State&, const std::string&)) {
        benchmark::RegisterBenchmark(("BM_" + op + "_" + name + "/" + who).c_str(),
                                     [fn, t](benchmark::State& state) { fn(state, *t); });
    };
    add("Parse", "ours", parse_ours);
    add("Parse", "nlohmann", parse_nlohmann);
    add("Parse", "ours_record", parse_record<Record>);
    add("Write", "ours", write_ours);
    add("Write", "nlohmann", write_nlohmann);
    add("Write", "ours_record", write_record<Record>);
}

struct Inputs {
    std::string request = request_line();
    std::string journal = journal_line();
    std::string tool_result = tool_result_line();

    Inputs() {
        register_input<RequestLine>("RequestLine", request);
        register_input<JournalLine<ToolCompleted>>("JournalLine", journal);
        register_input<JournalLine<ToolResult>>("ToolResultLine", tool_result);
    }
};

const Inputs inputs;

}  // namespace
}  // namespace bench
