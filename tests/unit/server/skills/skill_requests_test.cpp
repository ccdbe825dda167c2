// The GitHub skill requests over the main loop, against a fake GitHub:
// inline answers and refusals, background operations with their progress
// lines and final answers, "skills/cancel", the limit on concurrent
// operations, and the end of input with an operation still downloading.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/server_state.hpp"
#include "support/fake_github_fixture.hpp"
#include "support/files.hpp"
#include "support/json_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"
#include "unit/server/main_loop_runner.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeGitHubServer;
using test_support::FakeRepository;
using test_support::FakeResponse;
using test_support::parse_json;

constexpr auto kPatience = 20s;

const std::string kCommit = FakeGitHubServer::sha_of("skills-v1");
const std::string kRootMarkdown = test_support::skill_markdown("root-skill", "The root skill.");
const std::string kNestedMarkdown = test_support::skill_markdown("nested-skill", "A nested skill.");
const std::string kToolsMarkdown = test_support::skill_markdown("tools", "Tool helpers.");

std::string source(std::string_view path = "", std::string_view owner = "octo") {
    return R"({"owner":")" + std::string(owner) + R"(","repository":"skills","requested_ref":"main","path":")" +
           std::string(path) + R"("})";
}

std::string request(std::string_view id, std::string_view method, std::string_view params) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}\n";
}

// A background or inline discovery/inspection of `src`.
std::string lookup(std::string_view id, std::string_view method, std::string_view src,
                   std::optional<std::string_view> operation_id, bool user_initiated = true) {
    std::string params = R"({"source":)" + std::string(src) + R"(,"user_initiated":)" +
                         (user_initiated ? "true" : "false");
    if (operation_id) params += R"(,"operation_id":)" + std::string(*operation_id);
    return request(id, method, params + "}");
}

std::string install(std::string_view id, std::string_view src, std::optional<std::string_view> operation_id,
                    std::string_view scope = "global") {
    std::string params = R"({"scope":")" + std::string(scope) + R"(","source":)" + std::string(src) +
                         R"(,"user_initiated":true)";
    if (operation_id) params += R"(,"operation_id":)" + std::string(*operation_id);
    return request(id, "skills/install", params + "}");
}

std::string cancel(std::string_view id, std::string_view operation_id) {
    return request(id, "skills/cancel", R"({"operation_id":")" + std::string(operation_id) + R"("})");
}

std::string progress(std::string_view operation_id, std::string_view operation, std::string_view state,
                     std::string_view phase) {
    return R"({"version":"0.1","event":"skills/operation_progress","data":{"operation":")" + std::string(operation) +
           R"(","operation_id":")" + std::string(operation_id) + R"(","phase":")" + std::string(phase) +
           R"(","state":")" + std::string(state) + R"("}})";
}

std::string cancel_answer(std::string_view id, std::string_view operation_id, std::string_view status) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","result":{"operation_id":")" +
           std::string(operation_id) + R"(","status":")" + std::string(status) + R"("}})";
}

std::string error_answer(std::string_view id, int code, std::string_view message, std::string_view data = "") {
    std::string out = R"({"version":"0.1","id":")" + std::string(id) + R"(","error":{"code":)" + std::to_string(code) +
                      R"(,"message":")" + std::string(message) + "\"";
    if (!data.empty()) out += R"(,"data":)" + std::string(data);
    return out + "}}";
}

std::string id_data(std::string_view operation_id) {
    return R"({"operation_id":")" + std::string(operation_id) + R"("})";
}

std::string ended_data(std::string_view operation_id, std::string_view state) {
    return R"({"operation_id":")" + std::string(operation_id) + R"(","state":")" + std::string(state) + R"("})";
}

class SkillRequests : public test_support::FakeGitHubTest {
protected:
    void SetUp() override {
        FakeGitHubTest::SetUp();
        FakeRepository repository;
        repository.branches["main"] = kCommit;
        repository.commits[kCommit].files = {
            {"SKILL.md", kRootMarkdown},
            {"a/SKILL.md", kNestedMarkdown},
            {"a/notes.txt", "notes\n"},
            {"tools/SKILL.md", kToolsMarkdown},
            {"tools/scripts/run.sh", "echo hi\n"},
        };
        server().set_repository("octo", "skills", repository);

        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(workspace_);
        state.workspace_root = workspace_.string();
        state.github_client = [] {
            return std::expected<skills::GitHubClient, skills::GitHubInstallError>(server().client());
        };
        runner_.start();
    }

    void send(const std::string& line) { ASSERT_TRUE(runner_.input.put(line)); }

    std::string next_line() {
        auto line = runner_.output.line(kPatience);
        EXPECT_TRUE(line.has_value()) << "no line in time";
        return line.value_or("");
    }

    json::Value next_value() { return parse_json(next_line()); }

    // Ends the input and waits for the loop; no further line is written.
    std::expected<void, std::string> finish() {
        auto ended = runner_.finish();
        runner_.output.write_end.reset();
        return ended;
    }

    std::string rest() { return runner_.output.rest(); }

    std::string captured_stderr() { return runner_.captured_stderr(); }

    [[nodiscard]] std::filesystem::path global_root() const { return home_ / ".moradel-zaver" / "skills"; }
    [[nodiscard]] std::filesystem::path workspace_root() const { return workspace_ / ".agents" / "skills"; }

    // Stalls the download of one raw file (or an API path) until the
    // server lets go; every request before it is served.
    static void stall(const std::string& path) {
        FakeResponse stalled;
        stalled.stall_before_headers = true;
        server().set_override(path, stalled);
    }

    // Waits until a request for `path` has reached the server.
    static bool wait_for_request(const std::string& path) {
        for (std::size_t count = 1;; ++count) {
            if (!server().wait_for_requests(count, kPatience)) return false;
            if (server().requests()[count - 1].path == path) return true;
        }
    }

    static std::string tree_path() { return "/repos/octo/skills/git/trees/" + kCommit; }

    // The catalog id of an installed skill, from "skills/list"; "" when absent.
    std::string skill_id(std::string_view request_id, std::string_view name, std::string_view scope) {
        send(request(request_id, "skills/list", "{}"));
        const json::Value listed = next_value();
        for (const json::Value& entry : listed.find("result")->find("skills")->as_array()) {
            if (*entry.find("name") == json::Value(std::string(name)) &&
                *entry.find("scope") == json::Value(std::string(scope))) {
                return entry.find("id")->as_string();
            }
        }
        return "";
    }

    static std::string raw(std::string_view path) {
        return FakeGitHubServer::raw_path("octo", "skills", kCommit, path);
    }

    test_support::TempDir tmp_{"vez-skill-requests"};
    std::filesystem::path home_ = tmp_.path() / "home";
    std::filesystem::path workspace_ = tmp_.path() / "ws";
    test_support::ScopedEnv home_env_{"HOME", home_.string()};
    server::ServerState state;

private:
    server_test::MainLoopRunner runner_{state};
};

// Discovery in the background and inline give the same result; the
// background one reports one progress line first. Cancel then reports the
// outcome of the finished operation, and ids found nowhere.
TEST_F(SkillRequests, DiscoveryInTheBackgroundAndInline) {
    send(lookup("d1", "skills/discover", source(), R"("op-d")"));
    EXPECT_EQ(next_line(), progress("op-d", "skills/discover", "started", "fetching"));
    const json::Value background = next_value();
    EXPECT_EQ(json::write_compact(background),
              R"({"id":"d1","result":{"operation_id":"op-d","result":{"commit_sha":")" + kCommit +
                  R"(","skills":[{"description":"The root skill.","name":"root-skill","path":""},)"
                  R"({"description":"A nested skill.","name":"nested-skill","path":"a"},)"
                  R"({"description":"Tool helpers.","name":"tools","path":"tools"}]},"state":"completed"},"version":"0.1"})");

    // Inline: the same result, no progress line.
    send(lookup("d2", "skills/discover", source(), std::nullopt));
    const json::Value inline_answer = next_value();
    ASSERT_NE(inline_answer.find("result"), nullptr) << json::write_compact(inline_answer);
    EXPECT_EQ(*inline_answer.find("result"), *background.find("result")->find("result"));

    // operation_id null: the request id names the operation.
    send(lookup("req-7", "skills/discover", source(), "null"));
    EXPECT_EQ(next_line(), progress("req-7", "skills/discover", "started", "fetching"));
    EXPECT_EQ(*next_value().find("result")->find("operation_id"), json::Value("req-7"));

    send(cancel("c1", "op-d"));
    EXPECT_EQ(next_line(), cancel_answer("c1", "op-d", "completed"));
    send(cancel("c2", "never-used"));
    EXPECT_EQ(next_line(), cancel_answer("c2", "never-used", "not_found"));
    send(cancel("c3", " \\t"));
    EXPECT_EQ(next_line(), error_answer("c3", -32602, "A skills operation_id is required"));
    // A recently finished id is a duplicate.
    send(lookup("d3", "skills/discover", source(), R"("op-d")"));
    EXPECT_EQ(next_line(), error_answer("d3", -32600, "Duplicate skills operation_id", id_data("op-d")));

    // Refusals, inline then in the background.
    send(lookup("r1", "skills/discover", source(), std::nullopt, false));
    EXPECT_EQ(next_line(), error_answer("r1", -32601, "User-originated skill discovery is required"));
    send(lookup("r2", "skills/inspect", source(), std::nullopt, false));
    EXPECT_EQ(next_line(), error_answer("r2", -32601, "User-originated skill inspection is required"));
    send(request("r3", "skills/discover", R"({"user_initiated":true})"));
    EXPECT_EQ(next_line(), error_answer("r3", -32602, "Invalid skill discovery params: missing field `source`"));
    send(lookup("r4", "skills/discover", source("", "bad owner"), std::nullopt));
    const json::Value bad_source = next_value();
    EXPECT_EQ(*bad_source.find("error")->find("code"), json::Value(-32602));
    EXPECT_EQ(bad_source.find("error")->find("data"), nullptr);
    send(lookup("r5", "skills/discover", source("", "bad owner"), R"("op-r5")"));
    const json::Value bad_background = next_value();
    EXPECT_EQ(*bad_background.find("error")->find("message"), *bad_source.find("error")->find("message"));
    EXPECT_EQ(*bad_background.find("error")->find("data"), parse_json(id_data("op-r5")));
    send(lookup("r6", "skills/discover", source("", "nobody"), std::nullopt));
    const json::Value missing = next_value();
    EXPECT_EQ(*missing.find("error")->find("code"), json::Value(-32603)) << json::write_compact(missing);
    send(lookup("r7", "skills/inspect", source(), R"("op-r7")", false));
    EXPECT_EQ(next_line(), error_answer("r7", -32601, "User-originated skill operation is required", id_data("op-r7")));
    // A failed background lookup answers with its error text and "failed".
    send(lookup("r8", "skills/discover", source("", "nobody"), R"("op-r8")"));
    EXPECT_EQ(next_line(), progress("op-r8", "skills/discover", "started", "fetching"));
    const json::Value failed = next_value();
    EXPECT_EQ(*failed.find("error")->find("message"), *missing.find("error")->find("message"));
    EXPECT_EQ(*failed.find("error")->find("data"), parse_json(ended_data("op-r8", "failed")));
    send(cancel("c4", "op-r8"));
    EXPECT_EQ(next_line(), cancel_answer("c4", "op-r8", "failed"));
}

// "skill_markdown" is the skill folder's own SKILL.md, never a nested one.
TEST_F(SkillRequests, InspectionAnswersTheTopSkillMarkdown) {
    send(lookup("i1", "skills/inspect", source(), std::nullopt));
    const json::Value answer = next_value();
    const json::Value* result = answer.find("result");
    ASSERT_NE(result, nullptr) << json::write_compact(answer);
    EXPECT_EQ(*result->find("skill_markdown"), json::Value(kRootMarkdown));
    const json::Value* files = result->find("files");
    ASSERT_NE(files, nullptr);
    std::vector<std::string> paths;
    for (const json::Value& path : files->as_array()) paths.push_back(path.as_string());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "a/SKILL.md"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "SKILL.md"), paths.end());
    EXPECT_EQ(*result->find("candidate")->find("manifest_name"), json::Value("root-skill"));

    // The background inspection answers the same value.
    send(lookup("i2", "skills/inspect", source(), R"("op-i")"));
    EXPECT_EQ(next_line(), progress("op-i", "skills/inspect", "started", "fetching"));
    EXPECT_EQ(*next_value().find("result")->find("result"), *result);

    // A skill folder whose SKILL.md is only nested deeper has none.
    send(lookup("i3", "skills/inspect", source("a"), std::nullopt));
    EXPECT_EQ(*next_value().find("result")->find("skill_markdown"), json::Value(kNestedMarkdown));
}

// A background install reports every phase in order; a second one finds
// the skill present. Inline install and update answer directly.
TEST_F(SkillRequests, InstallInTheBackgroundAndInline) {
    send(install("n1", source("tools"), R"("op-n1")"));
    for (const auto& [state_word, phase] : std::vector<std::pair<std::string, std::string>>{
             {"started", "fetching"},
             {"running", "fetching"},
             {"running", "validated"},
             {"running", "staging"},
             {"running", "promoting"},
             {"running", "installed"}}) {
        EXPECT_EQ(next_line(), progress("op-n1", "skills/install", state_word, phase));
    }
    const json::Value installed = next_value();
    const json::Value* result = installed.find("result");
    ASSERT_NE(result, nullptr) << json::write_compact(installed);
    EXPECT_EQ(*result->find("operation_id"), json::Value("op-n1"));
    EXPECT_EQ(*result->find("state"), json::Value("completed"));
    EXPECT_NE(result->find("result")->find("Installed"), nullptr) << json::write_compact(*result);
    EXPECT_TRUE(std::filesystem::exists(global_root() / "tools" / "SKILL.md"));

    send(install("n2", source("tools"), R"("op-n2")"));
    EXPECT_EQ(next_line(), progress("op-n2", "skills/install", "started", "fetching"));
    EXPECT_EQ(next_line(), progress("op-n2", "skills/install", "running", "fetching"));
    EXPECT_EQ(next_line(), progress("op-n2", "skills/install", "running", "validated"));
    const json::Value again = next_value();
    ASSERT_NE(again.find("result"), nullptr) << json::write_compact(again);
    EXPECT_NE(again.find("result")->find("result")->find("AlreadyInstalled"), nullptr);

    // Inline, into the workspace.
    send(install("n3", source("tools"), std::nullopt, "workspace"));
    const json::Value inline_install = next_value();
    ASSERT_NE(inline_install.find("result"), nullptr) << json::write_compact(inline_install);
    EXPECT_NE(inline_install.find("result")->find("Installed"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(workspace_root() / "tools" / "SKILL.md"));

    send(request("n4", "skills/install", R"({"source":)" + source("tools") + "}"));
    EXPECT_EQ(next_line(), error_answer("n4", -32602, "Invalid skill install params: missing field `scope`"));

    // Update: the branch moves on and the installed skill follows it.
    const std::string tools_id = skill_id("l1", "tools", "global");
    ASSERT_FALSE(tools_id.empty());
    const std::string moved = FakeGitHubServer::sha_of("skills-v2");
    FakeRepository repository;
    repository.branches["main"] = moved;
    repository.commits[moved].files = {
        {"tools/SKILL.md", test_support::skill_markdown("tools", "Tool helpers, revised.")}};
    server().set_repository("octo", "skills", repository);
    const json::Value target(json::Object{{"id", json::Value(tools_id)},
                                          {"name", json::Value("tools")},
                                          {"scope", json::Value("global")}});
    send(request("u0", "skills/update",
                 R"({"target":)" + json::write_compact(target) + R"(,"source":)" + source("tools") +
                     R"(,"expected_commit_sha":")" + moved + R"(","user_initiated":true})"));
    const json::Value updated = next_value();
    ASSERT_NE(updated.find("result"), nullptr) << json::write_compact(updated);
    EXPECT_EQ(*updated.find("result")->find("Updated")->find("previous_commit_sha"), json::Value(kCommit));

    // Update: a target id of 257 bytes, then a skill that is not installed.
    const std::string long_id(257, 'x');
    send(request("u1", "skills/update",
                 R"({"target":{"id":")" + long_id + R"(","name":"tools","scope":"global"},"source":)" + source("tools") +
                     R"(,"user_initiated":true})"));
    EXPECT_EQ(next_line(), error_answer("u1", -32602, "Invalid skill ID: skill identity is invalid"));
    send(request("u2", "skills/update",
                 R"({"target":{"id":"global:missing:x","name":"missing","scope":"global"},"source":)" +
                     source("tools") + R"(,"user_initiated":true})"));
    const json::Value not_installed = next_value();
    EXPECT_EQ(*not_installed.find("error")->find("code"), json::Value(-32603)) << json::write_compact(not_installed);

    ASSERT_TRUE(finish());
    const std::string err = captured_stderr();
    EXPECT_EQ(err.find("[IPC] response u1"), std::string::npos) << err;
    EXPECT_NE(err.find("[IPC] request u1 method=skills/update"), std::string::npos) << err;
}

// Cancelling a running discovery answers "cancellation_requested" until
// the operation's own answer, then "cancelled". The stalled request is
// dropped at once.
TEST_F(SkillRequests, CancellingARunningOperation) {
    stall(tree_path());
    send(lookup("d1", "skills/discover", source(), R"("op-c")"));
    EXPECT_EQ(next_line(), progress("op-c", "skills/discover", "started", "fetching"));
    ASSERT_TRUE(wait_for_request(tree_path()));

    send(cancel("c1", "op-c"));
    send(cancel("c2", "op-c"));
    // The operation's answer may come between the two cancel answers.
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) lines.push_back(next_line());
    const std::string cancelled =
        error_answer("d1", -32603, "Skill pack discovery was cancelled", ended_data("op-c", "cancelled"));
    EXPECT_EQ(lines[0], cancel_answer("c1", "op-c", "cancellation_requested"));
    if (lines[1] == cancelled) {
        EXPECT_EQ(lines[2], cancel_answer("c2", "op-c", "cancelled"));
    } else {
        EXPECT_EQ(lines[1], cancel_answer("c2", "op-c", "cancellation_requested"));
        EXPECT_EQ(lines[2], cancelled);
    }
    send(cancel("c3", "op-c"));
    EXPECT_EQ(next_line(), cancel_answer("c3", "op-c", "cancelled"));

    // An install cancelled while its download stalls: cancelled, nothing left.
    server().clear_override(tree_path());
    stall(raw("tools/scripts/run.sh"));
    send(install("n1", source("tools"), R"("op-n")"));
    EXPECT_EQ(next_line(), progress("op-n", "skills/install", "started", "fetching"));
    EXPECT_EQ(next_line(), progress("op-n", "skills/install", "running", "fetching"));
    ASSERT_TRUE(wait_for_request(raw("tools/scripts/run.sh")));
    send(cancel("c4", "op-n"));
    EXPECT_EQ(next_line(), cancel_answer("c4", "op-n", "cancellation_requested"));
    EXPECT_EQ(next_line(),
              error_answer("n1", -32603, "Skill installation was cancelled", ended_data("op-n", "cancelled")));
    EXPECT_FALSE(std::filesystem::exists(global_root() / "tools"));
}

// At most eight operations run at once; a ninth is refused until one of
// them has answered. The end of input then stops the rest, unanswered,
// while their downloads stall, and leaves no staging folder or lock.
TEST_F(SkillRequests, EightOperationsAtOnceAndShutdownStopsThem) {
    stall(tree_path());
    for (int i = 0; i < 6; ++i) {
        const std::string id = "op-" + std::to_string(i);
        send(lookup("d" + std::to_string(i), "skills/discover", source(), "\"" + id + "\""));
        EXPECT_EQ(next_line(), progress(id, "skills/discover", "started", "fetching"));
    }
    for (int i = 6; i < 8; ++i) {
        const std::string id = "op-" + std::to_string(i);
        send(install("n" + std::to_string(i), source("tools"), "\"" + id + "\""));
        EXPECT_EQ(next_line(), progress(id, "skills/install", "started", "fetching"));
        EXPECT_EQ(next_line(), progress(id, "skills/install", "running", "fetching"));
    }

    send(lookup("d8", "skills/discover", source(), R"("op-8")"));
    EXPECT_EQ(next_line(), error_answer("d8", -32000, "Too many active GitHub skill operations",
                                        R"({"max_active_operations":8,"operation_id":"op-8"})"));
    // An active id is a duplicate, and refusals leave no trace.
    send(lookup("d9", "skills/discover", source(), R"("op-0")"));
    EXPECT_EQ(next_line(), error_answer("d9", -32600, "Duplicate skills operation_id", id_data("op-0")));
    send(cancel("c8", "op-8"));
    EXPECT_EQ(next_line(), cancel_answer("c8", "op-8", "not_found"));

    send(cancel("c0", "op-0"));
    EXPECT_EQ(next_line(), cancel_answer("c0", "op-0", "cancellation_requested"));
    EXPECT_EQ(next_line(), error_answer("d0", -32603, "Skill pack discovery was cancelled", ended_data("op-0", "cancelled")));
    send(lookup("d8b", "skills/discover", source(), R"("op-8")"));
    EXPECT_EQ(next_line(), progress("op-8", "skills/discover", "started", "fetching"));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(finish());
    // Well inside the client's 20-second request bound: nothing waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(rest(), "");
    EXPECT_EQ(state.active_skill_operations.size(), 8u);  // signalled, never closed
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(global_root(), ignored)) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// The installer's safeguards as the front end meets them: a candidate that
// ships its own provenance file, an oversized answer of the API host, an
// update to a skill of another name, and a workspace skill root that leads
// out of the workspace through a link.
TEST_F(SkillRequests, InstallerSafeguards) {
    // A provenance file inside the candidate would fail the installed
    // skill's integrity check for good: refused as an unsafe entry.
    const std::string evil_commit = FakeGitHubServer::sha_of("evil");
    FakeRepository evil;
    evil.branches["main"] = evil_commit;
    evil.commits[evil_commit].files = {{"tools/SKILL.md", kToolsMarkdown},
                                       {"tools/docs/.moradel-provenance.json", "{}"}};
    server().set_repository("evil", "skills", evil);
    send(lookup("p1", "skills/inspect", source("tools", "evil"), std::nullopt));
    EXPECT_EQ(next_line(), error_answer("p1", -32603, "repository skill contains an unsafe symlink or path"));
    send(install("p2", source("tools", "evil"), std::nullopt));
    EXPECT_EQ(next_line(), error_answer("p2", -32603,
                                        "GitHub skill operation failed: repository skill contains an unsafe "
                                        "symlink or path"));
    EXPECT_FALSE(std::filesystem::exists(global_root() / "tools"));

    // A JSON answer of the API host beyond its cap is never read whole.
    FakeResponse huge;
    huge.body = std::string(skills::kMaxGitHubJsonBytes + 1, ' ');
    server().set_override("/repos/octo/skills/git/ref/heads/main", huge);
    send(lookup("j1", "skills/discover", source(), std::nullopt));
    EXPECT_EQ(next_line(),
              error_answer("j1", -32603, "GitHub returned an unsafe redirect or unsupported response"));
    server().clear_override("/repos/octo/skills/git/ref/heads/main");

    // An update whose candidate carries another name is refused before any
    // lock or write: the installed skill stays as it was.
    send(install("n1", source("tools"), std::nullopt));
    ASSERT_NE(next_value().find("result"), nullptr);
    const std::string tools_id = skill_id("l1", "tools", "global");
    ASSERT_FALSE(tools_id.empty());
    const std::string renamed = FakeGitHubServer::sha_of("renamed");
    FakeRepository moved;
    moved.branches["main"] = renamed;
    moved.commits[renamed].files = {{"tools/SKILL.md", test_support::skill_markdown("other", "Renamed.")}};
    server().set_repository("octo", "skills", moved);
    send(request("u1", "skills/update",
                 R"({"target":{"id":")" + tools_id + R"(","name":"tools","scope":"global"},"source":)" +
                     source("tools") + R"(,"user_initiated":true})"));
    EXPECT_EQ(next_line(), error_answer("u1", -32603,
                                        "GitHub skill operation failed: invalid SKILL.md: candidate skill name "
                                        "differs from the installed skill"));
    EXPECT_EQ(test_support::read_bytes(global_root() / "tools" / "SKILL.md"), kToolsMarkdown);
    EXPECT_EQ(test_support::folder_names(global_root()), std::vector<std::string>{"tools"});

    // A workspace whose ".agents" is a link to a folder outside it: the
    // install is refused and nothing lands behind the link.
    const std::filesystem::path outside = tmp_.path() / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, workspace_ / ".agents");
    send(install("w1", source("tools"), std::nullopt, "workspace"));
    EXPECT_EQ(next_line(), error_answer("w1", -32603, "GitHub skill operation failed: installation scope is unavailable"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
