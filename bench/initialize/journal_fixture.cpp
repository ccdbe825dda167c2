/*
 * Records one agent turn as journal lines, then multiplies those lines into sessions on disk. The
 * constructor drives the agent over stdin and stdout through record_turn, which returns after the
 * process has ended, and keeps the lines in `turn_`. From then on no agent runs: grow_to calls
 * write_session for each missing session, and that passes the recorded lines through rewrite. A
 * journal's text depends only on `turn_`, the session number and the number of copies. A failed
 * check while recording or rewriting aborts the process.
 */
#include "initialize/journal_fixture.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"
#include "records/session_records.hpp"
#include "support/fake_model_server.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets both the files record_turn creates (file0.txt to file2.txt) and the tool calls turn_script
// makes for them, so the two stay in step.
constexpr int kSteps = 3;
// The ids the script and the requests choose, rewritten in every copy.
constexpr std::string_view kTurnId = "turn-bench-";
// Must be as long as kTurnId (11 characters) and start with a five-character word: rewrite skips
// and copies both ids by the same lengths.
constexpr std::string_view kCallId = "call-bench-";
// Each file the turn reads: about a kilobyte, so that a session's journal
// comes to about 0.9 MB.
constexpr int kLinesPerFile = 40;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "initialize bench: %s\n", why.c_str());
    std::abort();
}

std::string json_quoted(std::string_view text) { return json::write_compact(json::Value(text)); }

// `params` is spliced in as it stands, so it must already be valid JSON. The newline ends the
// message.
std::string request(int id, std::string_view method, const std::string& params) {
    return R"({"version":"0.1","id":"f)" + std::to_string(id) + R"(","method":")" + std::string(method) +
           R"(","params":)" + params + "}\n";
}

// Lines that don't match are consumed and lost, so callers must wait for things in the order the
// agent prints them. The 120 seconds apply to each line, not to the whole wait.
std::string read_until(e2e::AgentProcess& agent, std::string_view prefix) {
    while (true) {
        auto line = agent.read_stdout_line(120s);
        if (!line) give_up("no line starting " + std::string(prefix) + "\n" + agent.stderr_so_far());
        if (line->starts_with(prefix)) return *line;
    }
}

std::string call(e2e::AgentProcess& agent, int id, std::string_view method, const std::string& params) {
    agent.write_stdin(request(id, method, params));
    // The closing quote belongs to the prefix: without it, f1 would also match f10.
    return read_until(agent, R"({"version":"0.1","id":"f)" + std::to_string(id) + '"');
}

std::vector<test_support::ScriptedResponse> turn_script() {
    std::vector<test_support::ScriptedResponse> script;
    for (int step = 0; step < kSteps; ++step) {
        // The arguments travel as a JSON string that itself holds JSON, so the object is quoted
        // once more: {"path":"file0.txt"} becomes "{\"path\":\"file0.txt\"}".
        const std::string arguments = json_quoted(R"({"path":"file)" + std::to_string(step) + R"(.txt"})");
        script.push_back(test_support::ScriptedResponse::sse(
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + std::string(kCallId) +
                 std::to_string(step) + R"(","function":{"name":"read_file","arguments":)" + arguments +
                 R"(}}]},"finish_reason":"tool_calls"}]})",
             "[DONE]"}));
    }
    // The fourth response calls no tool and ends the turn.
    script.push_back(test_support::ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));
    return script;
}

// The journal lines of one real turn.
std::vector<std::string> record_turn(const fs::path& dir) {
    const fs::path workspace = dir / "work";
    fs::create_directories(workspace);
    for (int step = 0; step < kSteps; ++step) {
        std::ofstream file(workspace / ("file" + std::to_string(step) + ".txt"));
        for (int line = 0; line < kLinesPerFile; ++line) file << "line " << line << " of some source text\n";
    }
    test_support::FakeModelServer model;
    for (auto& response : turn_script()) model.enqueue(std::move(response));
    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(dir / "env");
    auto agent = e2e::AgentProcess::spawn(spawn);
    if (!agent) give_up("the agent did not start: " + agent.error());
    const fs::path root = dir / "source";
    call(*agent, 1, "initialize",
         R"({"client_name":"bench","client_version":"1","storage_root":)" + json_quoted(root.string()) + "}");
    call(*agent, 2, "provider/configure",
         R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto","custom_base_url":)" +
             json_quoted(model.base_url()) + R"(,"api_key":"k"})");
    const std::string created = call(*agent, 3, "session/create", R"({"title":"bench"})");
    const std::string session = json::parse_value(created)->find("result")->find("session_id")->as_string();
    // Sent without waiting for its reply; the loop below skips that line along with the others
    // that are not turn events.
    agent->write_stdin(request(4, "turn/start",
                               R"({"session_id":")" + session + R"(","turn_id":")" + std::string(kTurnId) +
                                   R"(1","user_message":"read them","access_mode":"allow_all_actions","workspace_root":)" +
                                   json_quoted(workspace.string()) + "}"));
    std::string end;
    // Failure and cancellation end the loop too, so they are reported with their event instead of
    // running into the read timeout.
    while (end.find(R"("event":"turn/completed")") == std::string::npos &&
           end.find(R"("event":"turn/failed")") == std::string::npos &&
           end.find(R"("event":"turn/cancelled")") == std::string::npos) {
        end = read_until(*agent, R"({"version":"0.1","event":"turn/)");
    }
    if (end.find("turn/completed") == std::string::npos) give_up("the turn did not complete: " + end.substr(0, 400));
    // Earlier lines are already consumed, so this matches only a queue update that follows the end
    // of the turn.
    read_until(*agent, R"({"version":"0.1","event":"queue/updated")");
    const e2e::Finished finished = agent->finish(30s);
    if (!finished.status || finished.status->code != 0) give_up("the agent did not end cleanly\n" + finished.err);

    // Read only after the agent has exited, when it can no longer append to the journal.
    std::ifstream journal(root / "sessions" / session / "events.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(journal, line);) lines.push_back(std::move(line));
    if (lines.empty()) give_up("the turn left no journal");
    return lines;
}

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The length of "<prefix><digits>-<digits>" at the start of `text`, or 0.
std::size_t agent_id_at(std::string_view text, std::string_view prefix) {
    // Example with prefix "queue-": "queue-17-4," passes the dash at index 8 and returns 10, while
    // "queue-17," has no second number and returns 0.
    if (!text.starts_with(prefix)) return 0;
    std::size_t i = prefix.size();
    const std::size_t first = i;
    while (i < text.size() && digit(text[i])) ++i;
    if (i == first || i >= text.size() || text[i] != '-') return 0;
    const std::size_t second = ++i;
    while (i < text.size() && digit(text[i])) ++i;
    return i == second ? 0 : i;
}

// One line of the turn as copy `copy` of session `session` has it: its
// sequence number, and every id, its own.
std::string rewrite(std::string_view line, int session, int copy, std::uint64_t seq) {
    constexpr std::string_view kSeq = R"({"seq_num":)";
    // The first comma ends the old sequence number. Copying resumes at the comma itself, so
    // {"seq_num":7,... with seq 25 becomes {"seq_num":25,...
    const std::size_t comma = line.find(',');
    if (!line.starts_with(kSeq) || comma == std::string_view::npos) give_up("unexpected journal line");
    const std::string tag = std::to_string(session) + "-" + std::to_string(copy) + "-";
    std::string out = std::string(kSeq) + std::to_string(seq);
    for (std::size_t i = comma; i < line.size();) {
        const std::string_view rest = line.substr(i);
        if (const std::size_t n = agent_id_at(rest, "sess-")) {
            // Leaves out the copy number, since all turns of a session share its id. It must equal
            // the id write_session puts in the metadata and the folder name.
            out += "sess-1700000000000-" + std::to_string(session);
            i += n;
        } else if (rest.starts_with(kTurnId) || rest.starts_with(kCallId)) {
            // Only the prefix is replaced; the digits after it are copied by the last branch. In
            // session 5, copy 2, "turn-bench-1" becomes "turn-5-2-1".
            out += rest.substr(0, 5);  // "turn-" or "call-"
            out += tag;
            i += kTurnId.size();
        } else if (const std::size_t q = agent_id_at(rest, "queue-"), l = agent_id_at(rest, "launch-"); q || l) {
            const std::size_t n = q ? q : l;
            const std::string_view id = rest.substr(0, n);
            out += q ? "queue-" : "launch-";
            out += tag;
            // Keeps the id's second number, which tells ids within one turn apart: "queue-17-4"
            // becomes "queue-5-2-4" in session 5, copy 2.
            out += id.substr(id.rfind('-') + 1);
            i += n;
        } else {
            out += line[i++];
        }
    }
    return out;
}

}  // namespace

// `dir_` is declared before `turn_`, so the directory exists by the time the turn is recorded in
// it.
JournalFixture::JournalFixture() : turn_(record_turn(dir_.path())) {}

// `sessions_` is both the count and the next session's number, starting at 0. Asking for no more
// than the root already holds does nothing.
void JournalFixture::grow_to(int sessions) {
    for (; sessions_ < sessions; ++sessions_) {
        const auto [id, journal_bytes] = write_session(root(), sessions_, kTurnsPerSession);
        const fs::path folder = root() / "sessions" / id;
        files_.push_back((folder / "events.jsonl").string());
        files_.push_back((folder / "metadata.json").string());
        bytes_ += journal_bytes + fs::file_size(folder / "metadata.json");
    }
}

// Leaves the fixture's file list and byte total alone; grow_to does that accounting. An existing
// journal of the same session is overwritten.
std::pair<std::string, std::size_t> JournalFixture::write_session(const fs::path& root, int session,
                                                                  int turns) const {
    records::SessionMetadata meta;
    meta.format_version = 1;
    meta.session_id = "sess-1700000000000-" + std::to_string(session);
    meta.title = "Session " + std::to_string(session);
    meta.created_at = 1700000000000 + static_cast<std::uint64_t>(session);
    meta.updated_at = meta.created_at;
    meta.status = records::SessionStatus::Idle;
    const fs::path folder = root / "sessions" / meta.session_id;
    fs::create_directories(folder);
    // Binary mode keeps each newline one byte on every platform, so the summed line sizes equal
    // the file's size.
    std::ofstream out(folder / "events.jsonl", std::ios::binary);
    std::size_t bytes = 0;
    // Runs on across the copies rather than restarting: with 21 lines to a turn, the first copy
    // has 1 to 21 and the second starts at 22.
    std::uint64_t seq = 0;
    for (int copy = 0; copy < turns; ++copy) {
        std::string lines;
        for (const std::string& line : turn_) {
            lines += rewrite(line, session, copy, ++seq);
            lines += '\n';
        }
        out << lines;
        bytes += lines.size();
    }
    // The temporary stream closes at the end of this statement, so grow_to can ask for the file's
    // size straight after the call.
    std::ofstream(folder / "metadata.json", std::ios::binary) << meta.serialize_pretty();
    return {meta.session_id, bytes};
}

}  // namespace bench
