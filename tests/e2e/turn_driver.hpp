#pragma once
// Running whole turns through a live agent in end-to-end tests. Answers
// and the notifications a running turn streams share one stream, so each
// answer is picked out by its id and every other line is kept, in order,
// for the turn that sent it.
//
//   e2e::TurnDriver turns(client);
//   auto run = turns.run("t1", R"({"session_id":...,"turn_id":"t1","user_message":"hi"})");
//   run.response;        // the answer to turn/start
//   run.notifications;   // the turn's notifications, in order

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/protocol_client.hpp"
#include "records/session_records.hpp"
#include "session/store.hpp"

namespace e2e {

struct TurnRun {
    std::string response;
    std::vector<std::string> notifications;

    // The first notification of that event, or empty.
    [[nodiscard]] std::string event(std::string_view name) const {
        for (const std::string& line : notifications) {
            if (line.find(R"("event":")" + std::string(name) + '"') != std::string::npos) return line;
        }
        return {};
    }
};

// provider/configure params for a custom OpenAI-compatible endpoint.
inline std::string custom_provider_params(std::string_view base_url, std::string_view model) {
    return R"({"provider_kind":"custom_openai_compatible","model":")" + std::string(model) +
           R"(","reasoning_effort":"auto","custom_base_url":)" + quoted(base_url) + R"(,"api_key":"sk-e2e-key"})";
}

// Ends the agent, expects a clean exit, and reads the session's journal
// from the store it left under `root`.
inline std::vector<records::SessionEvent> journal_after_exit(ProtocolClient& client,
                                                             const std::filesystem::path& root,
                                                             const std::string& session) {
    auto done = client.finish();
    EXPECT_EQ(done.status, (ExitStatus{0, 0})) << done.err;
    auto store = session::SessionStore::open(root);
    if (!store) {
        ADD_FAILURE() << "the store did not open: " << store.error().to_string();
        return {};
    }
    auto events = store->load_events(session);
    if (!events) {
        ADD_FAILURE() << "the journal did not load: " << events.error().to_string();
        return {};
    }
    return std::move(events->events);
}

class TurnDriver {
public:
    explicit TurnDriver(ProtocolClient& client) : client_(client) {}

    // Writes one request and returns its answer; notifications read on the
    // way are kept for the running turn.
    std::string request(std::string_view id, std::string_view method, std::string_view params) {
        client_.agent().write_stdin(request_line(id, method, params));
        const std::string prefix = R"({"version":"0.1","id":")" + std::string(id) + '"';
        while (auto line = next_line()) {
            if (line->starts_with(prefix)) return *line;
            pending_.push_back(std::move(*line));
        }
        return {};
    }

    // Starts a turn and waits until it ended and let go of the agent; a
    // refused start returns at once with no notifications.
    TurnRun run(std::string_view id, std::string_view params) {
        TurnRun run;
        run.response = request(id, "turn/start", params);
        if (run.response.empty() || run.response.find(R"("error":)") != std::string::npos) return run;
        run.notifications = await_release();
        return run;
    }

    // The notifications up to the running turn's end and the queue
    // notification that follows it, once the turn released the agent.
    std::vector<std::string> await_release() {
        std::vector<std::string> lines;
        bool ended = false;
        while (true) {
            std::optional<std::string> line;
            if (!pending_.empty()) {
                line = std::move(pending_.front());
                pending_.pop_front();
            } else {
                line = next_line();
            }
            if (!line) return lines;
            lines.push_back(*line);
            if (is_terminal(*line)) ended = true;
            if (ended && line->find(R"("event":"queue/updated")") != std::string::npos) return lines;
        }
    }

private:
    std::optional<std::string> next_line() {
        auto line = client_.agent().read_stdout_line(std::chrono::seconds(60));
        if (!line) ADD_FAILURE() << "no more output\nstderr:\n" << client_.agent().stderr_so_far();
        return line;
    }

    static bool is_terminal(const std::string& line) {
        for (std::string_view name : {"turn/completed", "turn/failed", "turn/cancelled"}) {
            if (line.find(R"("event":")" + std::string(name) + '"') != std::string::npos) return true;
        }
        return false;
    }

    ProtocolClient& client_;
    std::deque<std::string> pending_;
};

}  // namespace e2e
