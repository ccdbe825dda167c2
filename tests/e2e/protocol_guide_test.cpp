// The protocol guide (docs/protocol.md) held to the agent it describes.
//
// Every fenced block after a "<!-- transcript -->" line is one part of an
// exchange, replayed here in page order against the real executable and a
// scripted model server: "-> " lines are sent, and every line the agent
// writes must be the next "<- " line once what changes from run to run is
// masked (generated ids, times, the build's identity) and the run's
// folders and model address are written as the guide writes them. A line
// may shorten an object to "{...}"; the whole line is then the next line of
// docs/protocol-transcript.jsonl. The block after "<!-- help -->" must be
// the agent's own --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/agent_process.hpp"
#include "e2e/masked_json.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedResponse;

const fs::path kDocs = VEZ_DOCS_DIR;

// What the guide shows for the run's workspace, storage root and model.
constexpr std::string_view kGuideWorkspace = "/home/dev/project";
constexpr std::string_view kGuideStorageRoot = "/home/dev/.local/state/vez";
constexpr std::string_view kGuideModelUrl = "http://127.0.0.1:8080/v1";

constexpr std::string_view kShortened = "{...}";

// The lines of each fenced block that follows a line holding `marker`.
std::vector<std::vector<std::string>> marked_blocks(const std::string& page, std::string_view marker) {
    std::vector<std::vector<std::string>> blocks;
    std::istringstream in(page);
    enum class At { Prose, Marked, Inside } at = At::Prose;
    for (std::string line; std::getline(in, line);) {
        if (at == At::Prose) {
            if (line == marker) at = At::Marked;
        } else if (at == At::Marked) {
            if (line.starts_with("```")) {
                blocks.emplace_back();
                at = At::Inside;
            } else if (!line.empty()) {
                ADD_FAILURE() << marker << " is not followed by a fenced block: " << line;
                at = At::Prose;
            }
        } else if (line.starts_with("```")) {
            at = At::Prose;
        } else {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

// One past the JSON object that starts at `at`, or npos.
std::size_t object_end(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '{') return std::string_view::npos;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Whether `full` is `shortened` with each "{...}" standing for one object.
bool shortens(std::string_view shortened, std::string_view full) {
    std::size_t s = 0;
    std::size_t f = 0;
    while (true) {
        const std::size_t gap = shortened.find(kShortened, s);
        const std::string_view piece = shortened.substr(s, gap == std::string_view::npos ? gap : gap - s);
        if (full.substr(f, piece.size()) != piece) return false;
        f += piece.size();
        if (gap == std::string_view::npos) return f == full.size();
        f = object_end(full, f);
        if (f == std::string_view::npos) return false;
        s = gap + kShortened.size();
    }
}

// A request and the lines the agent writes before the next request.
struct Step {
    std::string request;
    std::vector<std::string> replies;
};

// The transcript blocks as steps, each shortened line replaced by its
// whole form from the fixture.
std::vector<Step> transcript_steps(const std::vector<std::vector<std::string>>& blocks,
                                   const std::vector<std::string>& whole_lines) {
    std::vector<Step> steps;
    std::size_t next_whole = 0;
    const auto expand = [&](const std::string& line) {
        if (line.find(kShortened) == std::string::npos) return line;
        if (next_whole == whole_lines.size()) {
            ADD_FAILURE() << "protocol-transcript.jsonl has no whole line for\n" << line;
            return line;
        }
        const std::string& whole = whole_lines[next_whole++];
        EXPECT_TRUE(shortens(line, whole)) << "the guide's line\n" << line << "\ndoes not shorten\n" << whole;
        return whole;
    };
    for (const std::vector<std::string>& block : blocks) {
        for (const std::string& line : block) {
            if (line.empty()) continue;
            if (line.starts_with("-> ")) {
                steps.push_back(Step{expand(line.substr(3)), {}});
            } else if (line.starts_with("<- ") && !steps.empty()) {
                steps.back().replies.push_back(expand(line.substr(3)));
            } else {
                ADD_FAILURE() << "not a transcript line (or a reply before any request): " << line;
            }
        }
    }
    EXPECT_EQ(next_whole, whole_lines.size()) << "protocol-transcript.jsonl has lines the guide does not shorten";
    return steps;
}

// Generated identities (session, turn and queue ids made from the clock,
// argument fingerprints under a per-process key) and the build's identity.
bool generated(std::string_view key, const json::Value& member) {
    if (key == "source_commit" || key == "source_dirty" || key == "build_marker" || key == "binary_sha256") {
        return true;
    }
    static const std::regex kIdentity(R"((sess|turn|queue)-\d{10,}-\d+|siphash:[0-9a-f]{16})");
    const std::string* text = member.if_string();
    return text != nullptr && std::regex_match(*text, kIdentity);
}

// A text as a JSON string, quotes included.
std::string json_string(std::string_view text) { return json::write_compact(json::Value(text)); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The guide's spelling of a run's folders, address and generated ids, and
// back. Ids are learnt from the replies, so that a later request can name
// the session the agent made.
class Spelling {
public:
    void add(std::string guide, std::string run) {
        std::pair<std::string, std::string> pair(std::move(guide), std::move(run));
        if (std::find(pairs_.begin(), pairs_.end(), pair) == pairs_.end()) pairs_.push_back(std::move(pair));
    }

    std::string for_run(std::string line) const {
        for (const auto& [guide, run] : pairs_) line = replace_all(std::move(line), guide, run);
        return line;
    }
    std::string for_guide(std::string line) const {
        for (const auto& [guide, run] : pairs_) line = replace_all(std::move(line), run, guide);
        return line;
    }

    // Pairs the generated ids of a documented value with the run's.
    void learn(const json::Value& documented, const json::Value& seen) {
        if (documented.is_object() && seen.is_object()) {
            for (const auto& [key, member] : documented.as_object()) {
                if (const json::Value* other = seen.find(key)) learn(member, *other);
            }
        } else if (documented.is_array() && seen.is_array()) {
            for (std::size_t i = 0; i < documented.as_array().size() && i < seen.as_array().size(); ++i) {
                learn(documented.as_array()[i], seen.as_array()[i]);
            }
        } else if (generated("", documented) && seen.is_string() && seen.as_string() != documented.as_string()) {
            add(json_string(documented.as_string()), json_string(seen.as_string()));
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Reply {
    std::string line;
    json::Value value;
    bool response = false;
};

Reply read_reply(const std::string& line) {
    auto value = json::parse_value(line);
    EXPECT_TRUE(value) << "not JSON: " << line;
    if (!value) return Reply{line, json::Value(), false};
    const bool response = value->find("event") == nullptr;
    return Reply{line, std::move(*value), response};
}

// Responses and notifications are held to their own order each: a
// response is written by the request loop and may pass or trail the
// notifications a running turn writes at the same moment.
void compare_step(const Step& step, const std::vector<std::string>& seen_lines, Spelling& spelling) {
    for (const bool responses : {true, false}) {
        std::vector<Reply> documented;
        std::vector<Reply> seen;
        for (const std::string& line : step.replies) {
            if (Reply reply = read_reply(line); reply.response == responses) documented.push_back(std::move(reply));
        }
        for (const std::string& line : seen_lines) {
            if (Reply reply = read_reply(line); reply.response == responses) seen.push_back(std::move(reply));
        }
        for (std::size_t i = 0; i < std::max(documented.size(), seen.size()); ++i) {
            const std::string want = i < documented.size() ? e2e::masked_text(documented[i].value, &generated) : "";
            const std::string got = i < seen.size() ? e2e::masked_text(seen[i].value, &generated) : "";
            EXPECT_EQ(got, want) << "after -> " << step.request << "\nthe agent wrote\n"
                                 << (i < seen.size() ? seen[i].line : "(nothing)") << "\nthe guide shows\n"
                                 << (i < documented.size() ? documented[i].line : "(nothing)");
            if (got == want && !got.empty()) spelling.learn(documented[i].value, seen[i].value);
        }
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The model's side of the worked session: a write_file call, then an
// answer with the usage the endpoint reports.
void script_model(test_support::FakeModelServer& model) {
    model.enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call-1","function":{"name":"write_file",)"
         R"("arguments":"{\"path\": \"hello.txt\", \"content\": \"Hello from the agent\\n\"}"}}]},)"
         R"("finish_reason":"tool_calls"}]})",
         "[DONE]"}));
    model.enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"I created hello.txt."},"finish_reason":"stop"}]})",
         R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":8,"total_tokens":128}})", "[DONE]"}));
}

TEST(ProtocolGuide, EveryTranscriptLineIsWhatTheAgentWrites) {
    const std::string page = test_support::read_bytes(kDocs / "protocol.md");
    ASSERT_FALSE(page.empty()) << "no guide at " << (kDocs / "protocol.md");
    const std::vector<Step> steps = transcript_steps(
        marked_blocks(page, "<!-- transcript -->"), lines_of(test_support::read_bytes(kDocs / "protocol-transcript.jsonl")));
    ASSERT_FALSE(steps.empty());

    test_support::TempDir dir;
    const fs::path workspace = dir.path() / "project";
    fs::create_directories(workspace);
    test_support::FakeModelServer model;
    script_model(model);

    Spelling spelling;
    spelling.add(std::string(kGuideWorkspace), fs::canonical(workspace).string());
    spelling.add(std::string(kGuideStorageRoot), (dir.path() / "state").string());
    spelling.add(std::string(kGuideModelUrl), model.base_url());

    e2e::SpawnOptions options;
    options.env = e2e::isolated_environment(dir.path() / "env");
    auto agent = e2e::AgentProcess::spawn(options);
    ASSERT_TRUE(agent) << agent.error();
    for (const Step& step : steps) {
        ASSERT_TRUE(agent->write_stdin(spelling.for_run(step.request) + "\n"));
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < step.replies.size(); ++i) {
            auto line = agent->read_stdout_line(60s);
            ASSERT_TRUE(line) << "after -> " << step.request << "\nthe agent wrote " << seen.size() << " of "
                              << step.replies.size() << " lines\nstderr:\n" << agent->stderr_so_far();
            seen.push_back(spelling.for_guide(std::move(*line)));
        }
        compare_step(step, seen, spelling);
    }

    const e2e::Finished done = agent->finish(30s);
    EXPECT_EQ(done.out, "") << "the agent wrote lines the guide does not show";
    EXPECT_EQ(done.status, (e2e::ExitStatus{0, 0})) << done.err;
    EXPECT_EQ(test_support::read_bytes(workspace / "hello.txt"), "Hello from the agent\n");
}

TEST(ProtocolGuide, QuotedHelpIsTheAgentsOwn) {
    const auto blocks = marked_blocks(test_support::read_bytes(kDocs / "protocol.md"), "<!-- help -->");
    ASSERT_EQ(blocks.size(), 1u);
    std::string quoted_help;
    for (const std::string& line : blocks.front()) quoted_help += line + "\n";

    test_support::TempDir dir;
    e2e::SpawnOptions options;
    options.args = {"--help"};
    options.env = e2e::isolated_environment(dir.path());
    auto done = e2e::run_agent(options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, (e2e::ExitStatus{0, 0}));
    EXPECT_EQ(done->out, quoted_help);
}

}  // namespace
