// The journals of the long-session benchmarks: one turn the agent runs
// against the scripted model server, cloned until the journal is as large
// as asked (session_journal.hpp).
#include "long_session/session_journal.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "json/json.hpp"
#include "records/context_records.hpp"
#include "support/agent_turn.hpp"
#include "support/paired.hpp"

namespace bench::long_session {

using namespace std::chrono_literals;
using test_support::ScriptedResponse;

int rounds() { return bench::count_from_environment("VEZ_BENCH_LONG_SESSION_ROUNDS", 3); }

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "long session bench: %s\n", why.c_str());
    std::abort();
}

// A step's response finishes with "tool_calls", so the agent runs the read and asks the model
// again; the final "stop" response ends the turn. One step therefore needs two responses, and n
// steps need n + 1, served in this order.
std::vector<ScriptedResponse> one_read_turn(int steps) {
    std::vector<ScriptedResponse> script;
    for (int step = 0; step < steps; ++step) {
        // The tool arguments travel as a JSON string that itself holds JSON, hence the quoting of
        // the inner object. Each step carries the same kCallId, so a single replacement per copy
        // renames them all.
        script.push_back(ScriptedResponse::sse(
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + std::string(kCallId) +
                 R"(","function":{"name":"read_file","arguments":)" + bench::json_quoted(R"({"path":"file.txt"})") +
                 R"(}}]},"finish_reason":"tool_calls"}]})",
             "[DONE]"}));
    }
    script.push_back(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));
    return script;
}

// Only the workspace path is quoted and escaped. The session and turn ids are pasted in as they
// are, so they must hold no character that JSON would escape.
std::string start_params(const std::string& session, std::string_view turn_id, const fs::path& workspace) {
    return R"({"session_id":")" + session + R"(","turn_id":")" + std::string(turn_id) +
           R"(","user_message":"read it","access_mode":"allow_all_actions","workspace_root":)" +
           bench::json_quoted(workspace.string()) + "}";
}

namespace {

// Waits for the turn's end, which must be a completion.
void wait_for_turn_end(e2e::AgentProcess& agent) {
    // Starts empty so that the loop reads at least once. The prefix it waits for matches any turn
    // event, so the loop goes on past those that don't end the turn.
    std::string end;
    while (end.find(R"("event":"turn/completed")") == std::string::npos &&
           end.find(R"("event":"turn/failed")") == std::string::npos &&
           end.find(R"("event":"turn/cancelled")") == std::string::npos) {
        end = bench::read_line_until(agent, R"({"version":"0.1","event":"turn/)");
    }
    // A failed or cancelled turn also leaves the loop, so it is reported here with the start of
    // its event instead of being waited on further.
    if (end.find("turn/completed") == std::string::npos) give_up("the turn did not complete: " + end.substr(0, 400));
    bench::read_line_until(agent, R"({"version":"0.1","event":"queue/updated")");
}

}  // namespace

// The order matters: the file and the model's script are ready before the agent starts, and the
// journal is read only after the agent has exited. Lines are appended to source.turn, so each
// recording needs a fresh Source.
void record_turn(Source& source, std::size_t file_bytes, int steps) {
    source.workspace = source.dir.path() / "work";
    fs::create_directories(source.workspace);
    {
        // The inner scope closes the stream, so the whole file is written out before the agent
        // reads it.
        std::ofstream file(source.workspace / "file.txt");
        for (std::size_t written = 0; written < file_bytes;) {
            const std::string line = "line " + std::to_string(written) + " of some source text\n";
            file << line;
            written += line.size();
        }
    }
    test_support::FakeModelServer model;
    for (auto& response : one_read_turn(steps)) model.enqueue(std::move(response));
    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(source.dir.path() / "env");
    auto agent = e2e::AgentProcess::spawn(spawn);
    if (!agent) give_up("the agent did not start");
    bench::initialize_with_model(*agent, source.dir.path() / "root", model);
    source.session = bench::create_session(*agent, 3, "long");
    agent->write_stdin(bench::request_line(4, "turn/start", start_params(source.session, kTurnId, source.workspace)));
    wait_for_turn_end(*agent);
    if (const e2e::Finished finished = agent->finish(30s); !finished.status || finished.status->code != 0) {
        give_up("the agent did not end cleanly");
    }
    std::ifstream journal(source.dir.path() / "root" / "sessions" / source.session / "events.jsonl");
    for (std::string line; std::getline(journal, line);) source.turn.push_back(std::move(line));
    if (source.turn.empty()) give_up("the turn left no journal");
}

namespace {

// `text` with every `from` replaced by `to` (of the same length).
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. Copy 0 replaces an id with itself, so resuming
    // at the same position would find it again for ever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

// Overwrites the last eight characters with the zero-padded copy number: "tbench-00000000" with
// copy 12 gives "tbench-00000012". The id must have at least eight characters, and the length
// stays the same up to copy 99999999, as replace_all expects.
std::string numbered(std::string_view id, std::size_t copy) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", copy);
    return std::string(id.substr(0, id.size() - 8)) + digits;
}

namespace {

// The compaction checkpoint after a turn: a summary and the turn's exchange.
records::SessionEvent checkpoint_after(const records::SessionEvent& exchange) {
    auto calls = json::read<std::vector<records::AssistantToolCall>>(*exchange.payload.find("assistant_calls"));
    auto observations = json::read<std::vector<records::SingleToolObservation>>(*exchange.payload.find("observations"));
    if (!calls || !observations) give_up("the turn's exchange does not read");
    json::Array blocks;
    blocks.push_back(json::to_value(records::ContextBlock{
        records::ContextBlock::UserMessage{.content = "Summary of the work so far: files were read.", .parts = {}}}));
    blocks.push_back(json::to_value(records::ContextBlock{records::ContextBlock::ToolExchange{
        .assistant_calls = std::move(*calls), .observations = std::move(*observations), .priority = {}}}));
    // Copying the exchange keeps the event's other fields; only the kind and payload change. The
    // sequence number is still the exchange's, so the caller must set a new one.
    records::SessionEvent out = exchange;
    out.event_kind = "context_compacted";
    out.payload = json::Value(json::Object{{"context_blocks", json::Value(std::move(blocks))},
                                           {"source", "bench"},
                                           {"stats", json::Object{}}});
    return out;
}

void write_journal_bytes(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints);

}  // namespace

void write_journal(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints) {
    // The stream is local to this call and closes on return, so its buffered bytes have reached
    // the file before the fsync below.
    write_journal_bytes(source, journal_path, bytes, checkpoints);
    const int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) give_up("the journal could not be synchronised");
    ::close(fd);
}

namespace {

// Writes whole copies until the size is reached, so the journal can exceed `bytes` by part of a
// copy and its checkpoint. source.turn must not be empty, or `written` would never grow;
// record_turn ensures that.
void write_journal_bytes(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints) {
    std::ofstream journal(journal_path, std::ios::binary | std::ios::trunc);
    std::uint64_t seq = 0;
    std::size_t written = 0;
    for (std::size_t copy = 0; written < bytes; ++copy) {
        // Reset for each copy, so a checkpoint can only hold an exchange of its own copy; if the
        // turn has several, the last one is kept.
        std::optional<records::SessionEvent> exchange;
        for (const std::string& line : source.turn) {
            auto event = json::parse<records::SessionEvent>(line);
            if (!event) give_up("a journal line does not read");
            // Numbering runs on across copies and checkpoints. With five lines a turn, copies 0
            // and 1 take 1 to 10, the checkpoint 11, and copy 2 starts at 12.
            event->seq_num = ++seq;
            if (event->event_kind == "tool_exchange") exchange = *event;
            std::string text = json::write_compact(*event);
            // Replacing in the serialized text reaches the ids at any depth of the payload. The
            // kept exchange still has the recorded ids, so the checkpoint's text gets the same
            // replacement below.
            replace_all(text, kTurnId, numbered(kTurnId, copy));
            replace_all(text, kCallId, numbered(kCallId, copy));
            journal << text << '\n';
            written += text.size() + 1;
        }
        // Copies count from 0, so the odd ones, 1, 3, 5, are every second copy.
        if (checkpoints && copy % 2 == 1 && exchange) {
            records::SessionEvent checkpoint = checkpoint_after(*exchange);
            checkpoint.seq_num = ++seq;
            std::string text = json::write_compact(checkpoint);
            replace_all(text, kTurnId, numbered(kTurnId, copy));
            replace_all(text, kCallId, numbered(kCallId, copy));
            journal << text << '\n';
            written += text.size() + 1;
        }
    }
}

}  // namespace

// Each size overwrites the same journal path, and the row refers to a Source that lives for one
// shape only. The callback must finish with both before it returns.
void for_each_journal(const std::function<void(const JournalRow& row)>& each) {
    for (const bool checkpoints : {true, false}) {
        Source source;
        record_turn(source, checkpoints ? 100 * 1024 : 8 * 1024);
        const fs::path root = source.dir.path() / "root";
        const fs::path journal = root / "sessions" / source.session / "events.jsonl";
        for (const int megabytes : sizes()) {
            write_journal(source, journal, static_cast<std::size_t>(megabytes) * kMegabyte, checkpoints);
            each(JournalRow{.checkpoints = checkpoints,
                            .megabytes = megabytes,
                            .journal_mb = static_cast<double>(fs::file_size(journal)) / 1e6,
                            .source = source,
                            .root = root,
                            .journal = journal});
        }
    }
}

// The clock starts before the file is opened, so reading the lines and copying them into the
// buffer count towards the result as well as parsing.
double simdjson_pass(const fs::path& path) {
    const double start = bench::thread_cpu_seconds();
    std::ifstream in(path, std::ios::binary);
    simdjson::dom::parser parser;
    std::string buffer;
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        buffer.assign(line);
        // simdjson may read past the end of its input, so the buffer carries the padding it
        // requires. The `false` below tells it not to make a padded copy of its own, and the
        // length passed leaves the padding out.
        buffer.resize(line.size() + simdjson::SIMDJSON_PADDING);
        auto parsed = parser.parse(buffer.data(), line.size(), false);
        if (parsed.error() != simdjson::SUCCESS) give_up("simdjson refused a line");
    }
    benchmark::DoNotOptimize(lines);
    return bench::thread_cpu_seconds() - start;
}

std::optional<fs::path> baseline_agent() {
    const char* path = std::getenv("VEZ_BENCH_BASELINE_AGENT");
    // An empty variable counts as unset.
    if (path == nullptr || *path == '\0') return std::nullopt;
    return fs::path(path);
}

// "10,50" gives 10 and 50. Parsing stops at the first entry that is not a number and keeps those
// before it, so "10,x,50" gives only 10; with nothing read, the default sizes apply.
std::vector<int> sizes() {
    std::vector<int> out;
    if (const char* listed = std::getenv("VEZ_BENCH_LONG_SESSION_MB")) {
        for (const char* at = listed; *at != '\0';) {
            char* end = nullptr;
            const long size = std::strtol(at, &end, 10);
            if (end == at) break;
            out.push_back(static_cast<int>(size));
            at = *end == ',' ? end + 1 : end;
        }
    }
    if (out.empty()) out = {10, 50, 200};
    return out;
}

}  // namespace bench::long_session
