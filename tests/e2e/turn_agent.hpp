#pragma once
// One agent on its own storage root and workspace, speaking to the scripted
// model server, for end-to-end tests that run whole turns: requests and
// their answers, the notifications of each turn, the session's journal, and
// a fresh process on the same root after the old one was killed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/masked_json.hpp"
#include "e2e/protocol_client.hpp"
#include "e2e/turn_driver.hpp"
#include "json/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

namespace turn_agent_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::ScriptedResponse;
}  // namespace turn_agent_detail

using namespace turn_agent_detail;

inline std::string text_answer(std::string_view text) {
    return R"({"choices":[{"delta":{"content":)" + e2e::quoted(text) + R"(},"finish_reason":"stop"}]})";
}

inline std::string tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
    return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + std::string(id) + R"(","function":{"name":")" +
           std::string(name) + R"(","arguments":)" + e2e::quoted(arguments) + R"(}}]},"finish_reason":"tool_calls"}]})";
}

inline ScriptedResponse answer(std::string_view text) { return ScriptedResponse::sse({text_answer(text), "[DONE]"}); }

// How long one step of a test may take before it counts as hung. Generous on
// purpose: beside a build, or with several suites at once, a sanitized agent
// runs many times slower than on a quiet machine, and a step that is only
// late must not fail. A hang still fails, only later.
inline constexpr std::chrono::seconds kPatience{120};

// Checks `ready` every few milliseconds until it holds or `patience` has
// passed; true when it held. For events that leave a trace but send no line
// (a journal record, a file, a process that ended).
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}


struct Notification {
    std::string event;
    json::Value data;
};

// One agent on its own storage root and workspace, speaking to the
// scripted model server.
class TurnAgent {
public:
    TurnAgent() : TurnAgent(std::vector<e2e::EnvOverride>{}) {}

    // The first process gets `first_env` changed in its environment; a
    // restart does not.
    explicit TurnAgent(const std::vector<e2e::EnvOverride>& first_env)
        : client_(std::in_place, dir_.path() / "env", std::vector<std::string>{}, first_env) {
        fs::create_directories(workspace());
        start();
    }

    // A fresh process on the same storage root (after the old one was killed).
    void restart() {
        client_.emplace(dir_.path() / "env");
        start_without_session();
    }

    fs::path root() const { return dir_.path() / "root"; }
    fs::path workspace() const { return dir_.path() / "work"; }
    test_support::FakeModelServer& model() { return model_; }
    const std::string& session() const { return session_; }
    e2e::AgentProcess& process() { return client_->agent(); }

    // Writes a request and returns its response line; notifications read on
    // the way are kept.
    std::string call(std::string_view method, std::string_view params) {
        const std::string id = "q" + std::to_string(++next_id_);
        process().write_stdin(e2e::request_line(id, method, params));
        return response(id);
    }

    void send(std::string_view id, std::string_view method, std::string_view params) {
        process().write_stdin(e2e::request_line(id, method, params));
    }

    std::string response(const std::string& id) {
        const std::string prefix = R"({"version":"0.1","id":")" + id + '"';
        while (true) {
            auto line = next_line();
            if (!line) return {};
            if (line->starts_with(prefix)) return *line;
        }
    }

    // Reads notifications until one named `event` arrived; it is returned.
    Notification wait_for(std::string_view event, std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            for (; seen_ < notifications_.size(); ++seen_) {
                if (notifications_[seen_].event == event) return notifications_[seen_++];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !next_line(left)) {
                ADD_FAILURE() << "no " << event << "\nstderr:\n" << process().stderr_so_far();
                return {};
            }
        }
    }

    // Every notification of one turn, from "turn/started" to the relay's
    // last line, the "queue/updated" after the terminal notification.
    std::vector<Notification> turn_notifications(const std::string& turn_id) {
        const auto is_start = [&](const Notification& n) {
            const json::Value* id = n.data.is_object() ? n.data.find("turn_id") : nullptr;
            return n.event == "turn/started" && id != nullptr && id->as_string() == turn_id;
        };
        std::size_t start = 0;
        while (start < notifications_.size() && !is_start(notifications_[start])) ++start;
        while (start == notifications_.size()) {
            if (!next_line()) {
                ADD_FAILURE() << "turn " << turn_id << " did not start\n" << process().stderr_so_far();
                return {};
            }
            if (is_start(notifications_.back())) start = notifications_.size() - 1;
        }
        bool terminal = false;
        for (std::size_t i = start;; ++i) {
            while (i >= notifications_.size()) {
                if (!next_line()) {
                    ADD_FAILURE() << "turn " << turn_id << " did not end\n" << process().stderr_so_far();
                    return {};
                }
            }
            const std::string& e = notifications_[i].event;
            if (terminal && e == "queue/updated") {
                seen_ = i + 1;
                return {notifications_.begin() + static_cast<std::ptrdiff_t>(start),
                        notifications_.begin() + static_cast<std::ptrdiff_t>(i + 1)};
            }
            terminal = terminal || e == "turn/completed" || e == "turn/failed" || e == "turn/cancelled";
        }
    }

    std::string start_turn(const std::string& turn_id, const std::string& message, const std::string& extra = "") {
        return call("turn/start", turn_params(turn_id, message, extra));
    }

    std::string turn_params(const std::string& turn_id, const std::string& message, const std::string& extra = "") const {
        return R"({"session_id":")" + session_ + R"(","turn_id":")" + turn_id + R"(","user_message":)" +
               e2e::quoted(message) + R"(,"workspace_root":)" + e2e::quoted(workspace().string()) + extra + "}";
    }

    // The session journal, one parsed record a line.
    std::vector<json::Value> journal() const {
        std::vector<json::Value> out;
        std::ifstream in(root() / "sessions" / session_ / "events.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (auto value = json::parse_value(line)) out.push_back(std::move(*value));
        }
        return out;
    }

    // Kinds of the journal records of one turn.
    std::vector<std::string> journal_kinds(const std::string& turn_id) const {
        std::vector<std::string> out;
        for (const json::Value& record : journal()) {
            const json::Value* turn = record.find("turn_id");
            if (turn != nullptr && turn->is_string() && turn->as_string() == turn_id) {
                out.push_back(record.find("event_kind")->as_string());
            }
        }
        return out;
    }

    const std::string& stderr_text() { return process().stderr_so_far(); }

    // Every standard-output line read from any process of this agent.
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

    // Reads what the process wrote until it has been quiet for `quiet` (or
    // its output ended): after a kill, the lines it wrote before dying.
    void drain(std::chrono::milliseconds quiet = 200ms) {
        while (next_line(quiet)) {
        }
    }

private:
    void start() {
        start_without_session();
        const std::string created = call("session/create", R"({"title":"e2e"})");
        auto value = json::parse_value(created);
        ASSERT_TRUE(value && value->find("result")) << created;
        session_ = value->find("result")->find("session_id")->as_string();
    }

    void start_without_session() {
        ASSERT_THAT(call("initialize", R"({"client_name":"fe","client_version":"1.0","storage_root":)" +
                                           e2e::quoted(root().string()) + "}"),
                    HasSubstr(R"("status":"initialized")"));
        ASSERT_THAT(call("provider/configure", e2e::custom_provider_params(model_.base_url(), "m1")),
                    HasSubstr(R"("status":"configured")"));
    }

    std::optional<std::string> next_line(std::chrono::milliseconds patience = kPatience) {
        auto line = process().read_stdout_line(patience);
        if (!line) return line;
        lines_.push_back(*line);
        auto value = json::parse_value(*line);
        if (value && value->find("event") != nullptr) {
            const json::Value* data = value->find("data");
            notifications_.push_back({value->find("event")->as_string(), data ? *data : json::Value()});
        }
        return line;
    }

    test_support::TempDir dir_;
    test_support::FakeModelServer model_;
    std::optional<e2e::ProtocolClient> client_;
    std::string session_;
    std::vector<Notification> notifications_;
    std::vector<std::string> lines_;
    std::size_t seen_ = 0;
    int next_id_ = 0;
};

inline std::vector<std::string> events_of(const std::vector<Notification>& list) {
    std::vector<std::string> out;
    for (const Notification& n : list) out.push_back(n.event);
    return out;
}

inline const Notification& first(const std::vector<Notification>& list, std::string_view event) {
    for (const Notification& n : list) {
        if (n.event == event) return n;
    }
    static const Notification none;
    ADD_FAILURE() << "no " << event;
    return none;
}

inline std::string member_text(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member != nullptr ? masked_text(*member) : "";
}
}  // namespace e2e
