// The durable prompt queue through the real executable: prompts queued
// behind a running turn run one after another in queue order, a queued
// prompt steered into the running turn comes back when the turn never took
// it, and a killed agent finds the same pending prompts at its next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "e2e/protocol_client.hpp"
#include "e2e/turn_driver.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ScriptedResponse;
using namespace std::chrono_literals;

const char* const kAnswer = R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})";

// A front end that keeps every line it reads: notifications arrive between
// the responses while turns run.
class Frontend {
public:
    explicit Frontend(const std::filesystem::path& env_root) {
        e2e::SpawnOptions options;
        options.env = e2e::isolated_environment(env_root);
        auto spawned = e2e::AgentProcess::spawn(options);
        if (!spawned) {
            ADD_FAILURE() << spawned.error();
            return;
        }
        agent_.emplace(std::move(*spawned));
    }

    // The response to one request; the notifications before it are kept.
    std::string call(std::string_view method, const std::string& params) {
        if (!agent_) return {};
        const std::string id = std::to_string(++next_id_);
        agent_->write_stdin(e2e::request_line(id, method, params));
        const std::string prefix = R"({"version":"0.1","id":")" + id + "\"";
        while (auto line = next_line()) {
            if (line->starts_with(prefix)) return *line;
        }
        ADD_FAILURE() << "no answer to " << method << "\nstderr:\n" << agent_->stderr_so_far();
        return {};
    }

    // Reads until a line holds every one of `texts`; false when none came
    // in time.
    bool wait_for(std::initializer_list<std::string_view> texts) {
        while (auto line = next_line()) {
            if (std::ranges::all_of(texts, [&](std::string_view t) { return line->find(t) != std::string::npos; })) {
                return true;
            }
        }
        ADD_FAILURE() << "never saw " << *texts.begin() << "\nstderr:\n" << (agent_ ? agent_->stderr_so_far() : "");
        return false;
    }

    void initialize(const std::filesystem::path& root) {
        ASSERT_THAT(call("initialize", R"({"client_name":"fe","client_version":"1.0","storage_root":)" +
                                           e2e::quoted(root.string()) + "}"),
                    HasSubstr(R"("status":"initialized")"));
    }

    void configure(const std::string& base_url) {
        ASSERT_THAT(call("provider/configure", e2e::custom_provider_params(base_url, "m1")), HasSubstr(R"("result")"));
    }

    // A turn/start; its result.
    json::Value start(const std::string& turn, const std::string& message) {
        const std::string line =
            call("turn/start", R"({"turn_id":")" + turn + R"(","user_message":)" + e2e::quoted(message) + "}");
        return e2e::ProtocolClient::member(line, "result");
    }

    json::Value list() { return e2e::ProtocolClient::member(call("queue/list", "{}"), "result"); }

    // Whether a line read after the first `since` lines, before the last
    // one (the answer), holds `text`.
    [[nodiscard]] bool announced_since(std::size_t since, std::string_view text) const {
        for (std::size_t i = since; i + 1 < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Every line read so far, in order.
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
    e2e::AgentProcess& agent() { return *agent_; }

private:
    std::optional<std::string> next_line() {
        if (!agent_) return std::nullopt;
        auto line = agent_->read_stdout_line(30s);
        if (line) lines_.push_back(*line);
        return line;
    }

    std::optional<e2e::AgentProcess> agent_;
    std::vector<std::string> lines_;
    int next_id_ = 0;
};

std::string text_of(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr && member->is_string() ? member->as_string() : "";
}

std::vector<std::string> queued_ids(const json::Value& view) {
    std::vector<std::string> ids;
    const json::Value* prompts = view.find("prompts");
    if (prompts == nullptr || !prompts->is_array()) return ids;
    for (const json::Value& row : prompts->as_array()) ids.push_back(text_of(row, "queue_id"));
    return ids;
}

// The turn ids of the "turn/started" notifications, in order.
std::vector<std::string> started_turns(const std::vector<std::string>& lines) {
    std::vector<std::string> turns;
    for (const std::string& line : lines) {
        if (line.find(R"("event":"turn/started")") == std::string::npos) continue;
        turns.push_back(text_of(e2e::ProtocolClient::member(line, "data"), "turn_id"));
    }
    return turns;
}

TEST(QueueE2e, QueuedPromptsRunInOrderAndAnUnappliedSteerComesBack) {
    test_support::TempDir dir;
    test_support::FakeModelServer model;
    // The first turn's model call hangs until the turn is cancelled.
    ScriptedResponse hang;
    hang.stall_before_headers = true;
    model.enqueue(hang);
    model.set_fallback(ScriptedResponse::sse({kAnswer, "[DONE]"}));

    Frontend fe(dir.path() / "env");
    fe.initialize(dir.path() / "root");
    fe.configure(model.base_url());
    ASSERT_EQ(text_of(fe.start("t0", "keep working"), "status"), "started");
    ASSERT_TRUE(model.wait_for_requests(1, 30s));

    std::vector<std::string> queue_ids;
    for (const char* turn : {"t1", "t2", "t3", "t4"}) {
        const std::size_t before = fe.lines().size();
        const json::Value queued = fe.start(turn, std::string("prompt ") + turn);
        ASSERT_EQ(text_of(queued, "status"), "queued") << turn;
        queue_ids.push_back(text_of(queued, "queue_id"));
        EXPECT_TRUE(fe.announced_since(before, R"("event":"queue/updated")")) << turn;
    }
    EXPECT_EQ(queued_ids(fe.list()), queue_ids);

    // The last prompt goes into the running turn as steering instead.
    const std::size_t before_steer = fe.lines().size();
    const std::string steered =
        fe.call("queue/steer", R"({"queue_id":")" + queue_ids[3] + R"(","turn_id":"t0"})");
    EXPECT_THAT(steered, HasSubstr(R"("application":"pending")"));
    EXPECT_TRUE(fe.announced_since(before_steer, R"("status":"steering_pending")"));
    EXPECT_EQ(queued_ids(fe.list()).size(), 4u);  // three queued rows and the pending steer

    // The turn ends without taking it: the prompt goes back behind the
    // others, and the queue runs one turn after another.
    EXPECT_THAT(fe.call("turn/cancel", R"({"turn_id":"t0"})"), HasSubstr("cancellation_requested"));
    ASSERT_TRUE(fe.wait_for({R"("event":"turn/completed")", R"("turn_id":"t4")"}));
    // The turn's last word, once it has let go of the active turn.
    ASSERT_TRUE(fe.wait_for({R"("event":"queue/updated","data":{})"}));
    EXPECT_EQ(started_turns(fe.lines()), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));

    // Each model call carried its own prompt and none queued behind it.
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_THAT(requests[i].body, HasSubstr("prompt t" + std::to_string(i))) << i;
        EXPECT_THAT(requests[i].body, Not(HasSubstr("prompt t" + std::to_string(i + 1)))) << i;
    }
    // A "queue/updated" came with every start of a queued prompt.
    std::size_t updates = 0;
    for (const std::string& line : fe.lines()) {
        if (line.find(R"("event":"queue/updated")") != std::string::npos) ++updates;
    }
    EXPECT_GE(updates, 4u + 4u + 1u);

    const json::Value view = fe.list();
    EXPECT_TRUE(queued_ids(view).empty());
    EXPECT_EQ(text_of(view, "recovery_state"), "ready");
    EXPECT_EQ(fe.agent().finish(30s).status, (e2e::ExitStatus{0, 0}));
}

TEST(QueueE2e, AKilledAgentFindsTheSamePendingPromptsAtItsNextStart) {
    test_support::TempDir dir;
    test_support::FakeModelServer model;
    ScriptedResponse hang;
    hang.stall_before_headers = true;
    model.set_fallback(hang);

    json::Value before;
    {
        Frontend fe(dir.path() / "env");
        fe.initialize(dir.path() / "root");
        fe.configure(model.base_url());
        ASSERT_EQ(text_of(fe.start("t0", "keep working"), "status"), "started");
        ASSERT_EQ(text_of(fe.start("t1", "first waiting"), "status"), "queued");
        ASSERT_EQ(text_of(fe.start("t2", "second waiting"), "status"), "queued");
        ASSERT_TRUE(model.wait_for_requests(1, 30s));
        before = fe.list();
        ASSERT_EQ(queued_ids(before).size(), 2u);
        fe.agent().kill();
    }

    Frontend fe(dir.path() / "env");
    fe.initialize(dir.path() / "root");
    const json::Value after = fe.list();
    EXPECT_EQ(queued_ids(after), queued_ids(before));
    EXPECT_EQ(text_of(after, "revision"), text_of(before, "revision"));
    // Nothing runs by itself after the interrupted start.
    EXPECT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(fe.agent().finish(30s).status, (e2e::ExitStatus{0, 0}));
}

}  // namespace
