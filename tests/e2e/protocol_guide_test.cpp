// The protocol guide (docs/protocol.md) held to the agent it describes.
//
// Every fenced block after a "<!-- transcript -->" line is one part of an
// exchange, replayed here in page order against the real executable, a
// scripted model server and the small project the page works on: "-> "
// lines are sent, and every line the agent writes must be the next "<- "
// line once what changes from run to run is masked (generated ids, times,
// the build's identity, queue revisions) and the run's folders and model
// address are written as the guide writes them. A line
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
#include "support/child_processes.hpp"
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
// the steering id of a queued prompt, argument fingerprints under a
// per-process key), the build's identity, a queue's revision (a digest over
// its rows, ids included) and a queued prompt's sequence (made from the
// clock). `key` is empty for an array element.
bool generated(std::string_view key, const json::Value& member) {
    if (key == "source_commit" || key == "source_dirty" || key == "build_marker" || key == "binary_sha256") {
        return true;
    }
    if (key == "revision") return member.is_string();
    if (key == "sequence") return member.kind() == json::Kind::U64 && member.as_u64() > 1'000'000'000'000'000ULL;
    static const std::regex kIdentity(R"((sess|turn|queue:queue|queue)-\d{10,}-\d+|siphash:[0-9a-f]{16})");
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
    void learn(const json::Value& documented, const json::Value& seen, std::string_view key = "") {
        if (documented.is_object() && seen.is_object()) {
            for (const auto& [name, member] : documented.as_object()) {
                if (const json::Value* other = seen.find(name)) learn(member, *other, name);
            }
        } else if (documented.is_array() && seen.is_array()) {
            for (std::size_t i = 0; i < documented.as_array().size() && i < seen.as_array().size(); ++i) {
                learn(documented.as_array()[i], seen.as_array()[i]);
            }
        } else if (generated(key, documented) && documented.is_string() && seen.is_string() &&
                   seen.as_string() != documented.as_string()) {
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

struct ToolCall {
    std::string_view id;
    std::string_view name;
    std::string_view arguments;  // as the model writes them
};

// One model answer that calls the tools, in order.
ScriptedResponse calling(std::initializer_list<ToolCall> calls) {
    json::Array list;
    for (const ToolCall& call : calls) {
        list.emplace_back(json::Object{
            {"index", list.size()},
            {"id", call.id},
            {"function", json::Object{{"name", call.name}, {"arguments", call.arguments}}},
        });
    }
    json::Object choice{{"delta", json::Object{{"tool_calls", std::move(list)}}},
                        {"finish_reason", "tool_calls"}};
    const json::Value chunk(json::Object{{"choices", json::Array{std::move(choice)}}});
    return ScriptedResponse::sse({json::write_compact(chunk), "[DONE]"});
}

// One model answer that is only text.
ScriptedResponse answering(std::string_view text) {
    json::Object choice{{"delta", json::Object{{"content", text}}}, {"finish_reason", "stop"}};
    const json::Value chunk(json::Object{{"choices", json::Array{std::move(choice)}}});
    return ScriptedResponse::sse({json::write_compact(chunk), "[DONE]"});
}

// The model's side of the whole page, in page order: every chat request
// and every model list the agent asks the endpoint for.
void script_model(test_support::FakeModelServer& model) {
    // A worked session.
    model.enqueue(calling({{"call-1", "write_file", R"({"path": "hello.txt", "content": "Hello from the agent\n"})"}}));
    model.enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"I created hello.txt."},"finish_reason":"stop"}]})",
         R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":8,"total_tokens":128}})", "[DONE]"}));
    // The prompt queue: a question to the user while a prompt waits.
    model.enqueue(calling({{"call-2", "ask_user",
                            R"({"question": "Which greeting should hello.txt use?", "options": ["Hello", "Hi"]})"}}));
    model.enqueue(answering("I will use Hello, and I will add farewell.txt next."));
    // Attachments.
    model.enqueue(answering("Good morning sounds friendliest."));
    // Model capabilities: a context window without an output limit, then
    // both; the turn in between sends nothing.
    model.enqueue(ScriptedResponse::text(200, R"({"data":[{"id":"local-model","context_length":32768}]})"));
    model.enqueue(ScriptedResponse::text(200, R"({"data":[{"id":"local-model","context_length":32768,)"
                                              R"("top_provider":{"max_completion_tokens":4096}}]})"));
    model.enqueue(answering("Hello!"));
    // session/compact: two answers that are no summary.
    model.enqueue(answering("Here is a summary of our work."));
    model.enqueue(answering("Summary: hello.txt was created."));
    // One call of every tool.
    model.enqueue(calling({
        {"call-3", "read_file", R"({"path": "hello.txt"})"},
        {"call-4", "read_files", R"({"requests": [{"path": "README.md", "max_lines": 1}, {"path": "notes.txt"}]})"},
        {"call-5", "list_files", R"({"path": "src"})"},
        {"call-6", "search_text", R"({"query": "agent", "path_pattern": "src"})"},
    }));
    model.enqueue(calling({
        {"call-7", "edit_file",
         R"({"path": "hello.txt", )"
         R"("expected_hash": "21057847436b791ed47851983ae4e9141be8b809b7e9a143120b6551ca97bf60", )"
         R"("edits": [{"old_text": "Hello from", "new_text": "Greetings from"}]})"},
        {"call-8", "apply_edits",
         R"({"files": [{"path": "README.md", )"
         R"("expected_hash": "cd1c1b7ce88609fc920e26d62ca69df1e9e6ebefe60ae067fd461b5256ff724e", )"
         R"("edits": [{"old_text": "Prints a greeting.", "new_text": "Prints the greeting in hello.txt."}]}]})"},
    }));
    model.enqueue(calling({
        {"call-9", "run_command", R"({"command": "sh", "args": ["src/greet.sh"]})"},
        {"call-10", "git_status", R"({})"},
        {"call-11", "git_diff", R"({"paths": ["README.md"]})"},
    }));
    model.enqueue(calling({
        {"call-12", "activate_skill", R"({"name": "release-notes"})"},
        {"call-13", "read_skill_resource", R"({"skill_name": "release-notes", "path": "references/template.md"})"},
    }));
    model.enqueue(answering("hello.txt and README.md are updated."));
    // Plan mode.
    model.enqueue(calling({{"call-14", "write_file", R"({"path": "plan.txt", "content": "1. Add farewell.txt\n"})"}}));
    model.enqueue(answering("In plan mode I can only read; the plan is to add farewell.txt."));
    // Skills: a skill the user selected.
    model.enqueue(answering("Noted."));
}

// git reads no configuration of the machine or the user.
const std::vector<e2e::EnvOverride> kGitAlone = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};

// The project the page works on: a committed git repository with a
// workspace skill, and one managed attachment in the storage root.
void prepare(const fs::path& workspace, const fs::path& storage_root) {
    fs::create_directories(workspace / "src");
    const fs::path skill = workspace / ".agents" / "skills" / "release-notes";
    fs::create_directories(skill / "references");
    test_support::write_bytes(workspace / "README.md", "# Greeter\n\nPrints a greeting.\n");
    // The model reads a command's duration in its result, and with it the
    // size of every later request; a second's sleep gives the duration the
    // same number of digits on a fast machine and a loaded one.
    test_support::write_bytes(workspace / "src" / "greet.sh", "#!/bin/sh\nsleep 1\necho \"Hello from the agent\"\n");
    test_support::write_bytes(skill / "SKILL.md",
                              "---\nname: release-notes\ndescription: Write release notes for a change.\n---\n"
                              "List each user-visible change on one line.\n");
    test_support::write_bytes(skill / "references" / "template.md", "## Changes\n\n- \n");
    const std::string git = "cd '" + workspace.string() +
                            "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t "
                            "GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t && "
                            "git init -q -b main && git add -A && git commit -qm init";
    ASSERT_EQ(test_support::run_shell(git), 0) << git;

    const fs::path attachments = storage_root / "attachments";
    fs::create_directories(attachments);
    fs::permissions(storage_root, fs::perms::owner_all);
    fs::permissions(attachments, fs::perms::owner_all);
    test_support::write_bytes(attachments / "3f2b6c1e-8d4a-4b7e-9c2f-1a5e7d9b0c4f.txt",
                              "Greeting ideas: Hello, Hi, Good morning.\n");
}

TEST(ProtocolGuide, EveryTranscriptLineIsWhatTheAgentWrites) {
    const std::string page = test_support::read_bytes(kDocs / "protocol.md");
    ASSERT_FALSE(page.empty()) << "no guide at " << (kDocs / "protocol.md");
    const std::vector<Step> steps = transcript_steps(
        marked_blocks(page, "<!-- transcript -->"), lines_of(test_support::read_bytes(kDocs / "protocol-transcript.jsonl")));
    ASSERT_FALSE(steps.empty());

    test_support::TempDir dir;
    const fs::path workspace = dir.path() / "project";
    const fs::path storage_root = dir.path() / "state";
    ASSERT_NO_FATAL_FAILURE(prepare(workspace, storage_root));
    test_support::FakeModelServer model;
    script_model(model);

    Spelling spelling;
    spelling.add(std::string(kGuideWorkspace), fs::canonical(workspace).string());
    spelling.add(std::string(kGuideStorageRoot), storage_root.string());
    spelling.add(std::string(kGuideModelUrl), model.base_url());

    e2e::SpawnOptions options;
    options.env = e2e::isolated_environment(dir.path() / "env");
    options.env.insert(options.env.end(), kGitAlone.begin(), kGitAlone.end());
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
    EXPECT_EQ(test_support::read_bytes(workspace / "hello.txt"), "Greetings from the agent\n");
    EXPECT_EQ(test_support::read_bytes(workspace / "README.md"),
              "# Greeter\n\nPrints the greeting in hello.txt.\n");
    EXPECT_FALSE(fs::exists(workspace / "plan.txt")) << "plan mode wrote a file";
    EXPECT_EQ(model.requests().size(), 18u) << "the endpoint was asked more or less often than the page shows";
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
