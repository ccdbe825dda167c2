/*
 * Sends requests through `server::handle_request` inside the test process and hands back the
 * response together with what was printed meanwhile. The server state is filled in directly,
 * without an `initialize` request, over a session store in the temporary directory. Prompts enter
 * the queue only behind a running turn, so one is registered around the "turn/start" when the test
 * has none. The readers look at the queue through its transitions and at the journals through the
 * store. A restart replaces the whole state: an active turn, a wake-up or a sync function set
 * before it is gone, while session and queue ids still apply.
 */
#pragma once
// A server with a temporary storage root, two sessions and a running turn
// behind which prompts queue through the real "turn/start" path, for the
// tests of the queue methods, queued steering and the queue dispatcher.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/dispatcher.hpp"
#include "server/queue/queue_view.hpp"
#include "server/server_state.hpp"
#include "session/queue_rebuild.hpp"
#include "support/json_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace server_test {

struct Answer {
    protocol::ProtocolResponse response;  // a written result is read back into `result`
    std::string out;  // notifications
    std::string err;  // diagnostics
    std::string line = {};  // the response as written

    // 0 stands for success, so a test can compare one number for accepted and refused calls alike.
    [[nodiscard]] std::int32_t code() const { return response.error ? response.error->code : 0; }
    [[nodiscard]] std::string message() const { return response.error ? response.error->message : ""; }
    // Gives "" both for a success and for an error without data.
    [[nodiscard]] std::string data() const {
        return response.error && response.error->data ? json::write_compact(*response.error->data) : "";
    }
    [[nodiscard]] std::string result() const { return response.result ? json::write_compact(*response.result) : ""; }
    [[nodiscard]] bool started() const { return result().find(R"("status":"started")") != std::string::npos; }
    // Gives "" for an error response, an absent key or a value that is not a string, so a
    // comparison fails with a readable message and nothing null is dereferenced.
    [[nodiscard]] std::string member(std::string_view key) const {
        const json::Value* v = response.result ? response.result->find(key) : nullptr;
        return v != nullptr && v->is_string() ? v->as_string() : "";
    }
};

inline records::NonSecretConfig custom_provider() {
    records::NonSecretConfig config;
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = "http://127.0.0.1:9/v1";
    config.custom.model = "m1";
    return config;
}

// Fails the journal syncs whose 1-based index (counted from installation)
// is in `failing`: the append reports failure and takes its line back.
inline session::SyncFunction failing_journal_syncs(std::set<int> failing) {
    // Shared, because a copied std::function copies its captures: with a plain int each copy would
    // count on its own.
    auto count = std::make_shared<int>(0);
    return [count, failing = std::move(failing)](session::SyncTarget target, int) {
        // Syncs of other targets succeed and do not advance the count. With {2}, the first journal
        // sync passes and the second gives EIO, whatever else is synced between them.
        if (target != session::SyncTarget::JournalData) return 0;
        return failing.contains(++*count) ? EIO : 0;
    };
}

struct QueueFixture {
    test_support::TempDir dir;
    server::ServerState state;
    std::string session;
    std::string other;

    QueueFixture() {
        state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        ready(state);
        session = state.session_store->create_session("first")->session_id;
        other = state.session_store->create_session("second")->session_id;
    }

    // Sets by hand the recovery status, the initialized flag, the provider and its key. The
    // constructor and `restart` both use it, so a restarted server differs from the first one only
    // in what comes from storage.
    void ready(server::ServerState& s) {
        s.recovery_status = server::RecoveryStatus::Recovered;
        s.initialized = true;
        s.provider_config = custom_provider();
        s.api_keys.custom = protocol::ApiKey("sk-custom");
    }

    // Both streams are captured for the length of one request. The captures cannot nest, so
    // nothing run by the request may start its own, and each must be ended before the next call.
    Answer call(std::string method, std::string params_text, std::string id = "r1") {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto message = server::handle_request(
            state, protocol::ProtocolRequest{std::move(id), std::move(method), test_support::parse_json(params_text)});
        // The line is serialized before the written result is parsed into `result`, so `line`
        // shows the response as the handler left it.
        Answer answer{std::get<protocol::ProtocolResponse>(message->payload), "", "", message->serialize()};
        if (answer.response.written_result) {
            answer.response.result = test_support::parse_json(*answer.response.written_result);
        }
        answer.out = testing::internal::GetCapturedStdout();
        answer.err = testing::internal::GetCapturedStderr();
        return answer;
    }

    // A registered turn without steering and without a relay.
    void set_active(const std::string& turn, const std::string& in_session) {
        // The turn still counts as running after `finish`, which is what lets `enqueue` queue
        // behind it; `clear_active` is the step that releases it.
        EXPECT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{turn, in_session, {}, std::nullopt}));
        state.active_turn->finish(turn);
    }
    void clear_active() {
        if (auto active = state.active_turn->current()) state.active_turn->release(active->turn_id);
    }

    // Queues a prompt behind a running turn; its queue id.
    std::string enqueue(const std::string& turn, const std::string& message, const std::string& in_session,
                        const std::string& extra = "") {
        // A turn the test registered itself is left in place; only one registered here is released
        // again. It belongs to the first session even when the prompt goes to the other, since a
        // turn of either session makes prompts wait.
        const bool was_active = state.active_turn->running();
        if (!was_active) set_active("running", session);
        // `extra` is spliced in as raw JSON members and must begin with a comma. The message is
        // escaped, the ids are not.
        Answer a = call("turn/start", R"({"session_id":")" + in_session + R"(","turn_id":")" + turn +
                                          R"(","user_message":)" + json::write_compact(json::Value(message)) + extra +
                                          "}");
        if (!was_active) clear_active();
        EXPECT_EQ(a.member("status"), "queued") << a.message();
        return a.member("queue_id");
    }

    // In queue order across all sessions. Prompts that were claimed or steered into a turn are not
    // among them.
    std::vector<std::string> queue_ids() {
        std::vector<std::string> ids;
        for (const auto& entry : state.queue->begin().entries()) ids.push_back(entry.record.queue_id);
        return ids;
    }

    session::QueuedPromptRecord record(const std::string& queue_id) {
        // The transition is named so that it outlives the entry pointer; the record is returned as
        // a copy and stays usable afterwards.
        const server::PromptQueue::Transition queue = state.queue->begin();
        const server::QueueEntry* entry = server::find_queue_entry(queue.entries(), queue_id);
        EXPECT_NE(entry, nullptr) << queue_id;
        return entry != nullptr ? entry->record : session::QueuedPromptRecord{};
    }

    // Without a session this is the revision of the whole queue, which differs from that of one
    // session's part.
    std::string revision(const std::optional<std::string>& of_session) {
        return state.queue->begin().revision(of_session ? std::optional<std::string_view>(*of_session)
                                                        : std::nullopt);
    }

    std::vector<records::SessionEvent> events(const std::string& of_session) {
        auto loaded = state.session_store->load_events(of_session);
        EXPECT_TRUE(loaded);
        return loaded ? loaded->events : std::vector<records::SessionEvent>{};
    }

    // The event kinds of a session's journal, in order.
    std::vector<std::string> kinds(const std::string& of_session) {
        std::vector<std::string> out;
        for (const auto& event : events(of_session)) out.push_back(event.event_kind);
        return out;
    }

    // A fresh server over the same storage root, its queue rebuilt from the
    // journals as `initialize` does.
    void restart() {
        // The old store is let go before a second one opens the same directory. A failing sync
        // function installed on it goes with it.
        state.session_store.reset();
        server::ServerState fresh;
        fresh.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        ready(fresh);
        auto rebuilt = session::load_durable_prompt_queue(*fresh.session_store);
        ASSERT_TRUE(rebuilt);
        {
            // The inner scope ends the transition before `fresh`, which owns the queue, is moved
            // from. Records are enqueued in the order the rebuild returned them, so that order is
            // what the restart tests check.
            server::PromptQueue::Transition queue = fresh.queue->begin();
            for (auto& record : *rebuilt) queue.enqueue(server::QueueEntry{std::move(record), {}, {}});
        }
        state = std::move(fresh);
    }
};

}  // namespace server_test
