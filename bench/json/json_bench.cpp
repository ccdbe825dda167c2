// Reading and writing the JSON lines the agent handles most: a protocol
// request, a session journal line, and a tool result carrying a large source
// file. Each case runs our library and nlohmann::json on the same text in the
// same process, so the rows can be compared directly:
//
//   BM_Parse_<Input>/ours          text -> json::Value
//   BM_Parse_<Input>/nlohmann      text -> nlohmann::json
//   BM_Parse_<Input>/ours_record   text -> the agent's own records, as it
//                                  reads them (the protocol envelope and
//                                  the turn's params; a journal event)
//   BM_Write_<Input>/ours          json::Value -> compact text
//   BM_Write_<Input>/nlohmann      nlohmann::json -> compact text (dump())
//   BM_Write_<Input>/ours_record   the agent's record -> its line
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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "protocol/message.hpp"
#include "protocol/turn_params.hpp"
#include "records/session_records.hpp"

namespace bench {

// How the agent reads and writes each kind of line, so the record rows
// measure the real path rather than look-alike declarations.
struct RequestLine {
    protocol::ProtocolMessage message;
    protocol::TurnStartParams params;

    static std::optional<RequestLine> parse(std::string_view text) {
        auto message = protocol::parse_protocol_message(text);
        if (!message) return std::nullopt;
        const auto* request = std::get_if<protocol::ProtocolRequest>(&message->payload);
        if (request == nullptr) return std::nullopt;
        auto params = protocol::read_params<protocol::TurnStartParams>(request->params);
        if (!params) return std::nullopt;
        return RequestLine{std::move(*message), std::move(*params)};
    }
    [[nodiscard]] std::string write() const { return message.serialize(); }
};

struct JournalLine {
    records::SessionEvent event;

    static std::optional<JournalLine> parse(std::string_view text) {
        auto event = json::parse<records::SessionEvent>(text);
        if (!event) return std::nullopt;
        return JournalLine{std::move(*event)};
    }
    [[nodiscard]] std::string write() const { return event.serialize(); }
};

}  // namespace bench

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

records::SessionEvent journal_event(std::uint64_t seq, std::string_view kind, std::uint64_t timestamp,
                                    json::Object payload) {
    return records::SessionEvent{.seq_num = seq,
                                 .format_version = 1,
                                 .event_kind = std::string(kind),
                                 .session_id = "sess-1734160000000-3",
                                 .turn_id = "turn-1734160000000-7",
                                 .timestamp = timestamp,
                                 .payload = json::Value(std::move(payload))};
}

std::string journal_line() {
    return journal_event(1234, "tool_completed", 1734160000123,
                         json::Object{{"tool_call_id", "call_8f3a2c9d41b7e605"},
                                      {"tool_name", "run_command"},
                                      {"is_error", false},
                                      {"duration_ms", 2417},
                                      {"output_preview", output_preview()}})
        .serialize();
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
    return journal_event(1235, "tool_result", 1734160000456,
                         json::Object{{"tool_call_id", "call_0c1d2e3f4a5b6c7d"},
                                      {"tool_name", "read_file"},
                                      {"is_error", false},
                                      {"content", source_text(std::size_t{1} << 20)}})
        .serialize();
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
    auto record = Record::parse(text);
    if (!record) die("the agent's reader refused the input", name);
    // What the agent writes must read back as the same line.
    const std::string written = record->write();
    auto again = Record::parse(written);
    if (!again || again->write() != written) die("the record does not read back what it wrote", name);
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
        auto v = Record::parse(text);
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
    const Record record = *Record::parse(text);
    for (auto _ : state) {
        std::string out = record.write();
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
        register_input<JournalLine>("JournalLine", journal);
        register_input<JournalLine>("ToolResultLine", tool_result);
    }
};

const Inputs inputs;

}  // namespace
}  // namespace bench
