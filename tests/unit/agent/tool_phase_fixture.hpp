/*
 * Runs one tool phase at a time under full control of a test and hands back the events it sent. A
 * test fills the harness with tools, handlers and switches; run copies these into the turn and the
 * answer, drains the event channel on a second thread and returns once the phase has ended and the
 * channel has closed. Tools call back into lambdas of the test and approval follows a fixed
 * script; both can note their steps in a shared probe, so what ran can be compared with what was
 * reported. Metrics, context and the stop source are not reset between runs.
 */
#pragma once
// A tool phase driven directly: a registry of small scripted tools, scripted
// approval and user-input handlers, and the events of one phase collected in
// send order.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events.hpp"
#include "agent/handlers.hpp"
#include "agent/tool_phase.hpp"
#include "records/context_records.hpp"
#include "support/temp_dir.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace tool_phase_test {

using namespace std::chrono_literals;

// Generous: only reached when the code under test is broken.
inline constexpr auto kStuck = 10s;

// What the scripted tools and handlers did, in the order they did it.
struct Probe {
    // Guards the log and both counters. A tool that changes the counters must take it itself, as
    // no method here does so.
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::string> log;
    // Calls inside a tool right now, and below it the highest such number seen. Both are kept up
    // by the tools that need them.
    int in_flight = 0;
    int max_in_flight = 0;

    void note(std::string entry) {
        {
            // The inner scope frees the mutex before the notification, so a woken waiter can take
            // it at once.
            const std::lock_guard lock(mutex);
            log.push_back(std::move(entry));
        }
        changed.notify_all();
    }
    // Waits (bounded) until the log holds `entry`.
    bool wait_for(const std::string& entry) {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first sleep, so an entry noted earlier is found too.
        // After kStuck the result is false and the test fails instead of hanging.
        return changed.wait_for(lock, kStuck, [&] { return std::find(log.begin(), log.end(), entry) != log.end(); });
    }
    std::vector<std::string> snapshot() {
        // Returns a copy made under the lock, so the caller can compare it without holding
        // anything.
        const std::lock_guard lock(mutex);
        return log;
    }
};

using Behaviour = std::function<tools::ToolOutcome(const json::Value& arguments, const tools::ToolInvocationContext&)>;

// A tool whose whole effect is the given function. Calls of a non-mutating tool can run on several
// threads at once, so a behaviour must lock whatever state it shares.
class ScriptedTool : public tools::ContextualTool {
public:
    ScriptedTool(std::string name, bool mutating, Behaviour behaviour)
        : name_(std::move(name)), mutating_(mutating), behaviour_(std::move(behaviour)) {}

    [[nodiscard]] std::string_view name() const override { return name_; }
    [[nodiscard]] std::string_view description() const override { return "scripted"; }
    [[nodiscard]] bool is_mutating() const override { return mutating_; }
    // A bare object type with no properties, so the schema itself rules out no argument object.
    [[nodiscard]] json::Value input_schema() const override { return json::Object{{"type", json::Value("object")}}; }
    tools::ToolOutcome execute_in_context(const tools::ToolWorkspace& /*workspace*/, json::Value arguments,
                                          tools::ToolInvocationContext context) const override {
        return behaviour_(arguments, context);
    }

private:
    std::string name_;
    bool mutating_;
    Behaviour behaviour_;
};

// Fills the other two fields with nullopt and 0, so a behaviour only has to give its content.
inline tools::ToolResult result_of(json::Value content) { return tools::ToolResult{std::move(content), std::nullopt, 0}; }

// Approval by script: each request is logged as "approval:{call}" and then
// answered as the script says.
class ScriptedApproval : public agent::ApprovalHandler {
public:
    // The two cancelling answers dereference turn_, so they need a stop source in the constructor;
    // the other two never touch it.
    enum class Answer { Approve, Refuse, CancelTurn, CancelTurnAndIgnoreIt };

    ScriptedApproval(Probe& probe, Answer answer, bool asks = true, std::stop_source* turn = nullptr)
        : probe_(probe), answer_(answer), requires_(asks), turn_(turn) {}

    [[nodiscard]] bool requires_approval() const override { return requires_; }

    agent::ApprovalDecision request_approval(const agent::ApprovalRequest& request, std::stop_token cancellation) override {
        // Noted before any answer is given, so in the log the request stands ahead of the entry of
        // the tool it allows.
        probe_.note("approval:" + request.call_id);
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        switch (answer_) {
            case Answer::Approve: return agent::ApprovalDecision::Approved;
            case Answer::Refuse: return agent::ApprovalDecision::NotApproved;
            case Answer::CancelTurn: {
                // The user is still deciding when the turn is cancelled.
                turn_->request_stop();
                std::mutex m;
                std::condition_variable_any never;
                std::unique_lock lock(m);
                // The predicate is never true, so only the stop token ends this wait. If the phase
                // passed a token that the turn's stop does not reach, the handler would block
                // here.
                never.wait(lock, cancellation, [] { return false; });
                return agent::ApprovalDecision::NotApproved;
            }
            case Answer::CancelTurnAndIgnoreIt: {
                // A handler that forgets its stop token must not hold the
                // turn: it answers only once the test lets it.
                turn_->request_stop();
                std::unique_lock lock(mutex_);
                // Waiting gives up mutex_, which release_and_wait needs in order to set released_.
                // The flag stays set, so a later request is not held.
                released_cv_.wait_for(lock, kStuck, [&] { return released_; });
                returned_ = true;
                released_cv_.notify_all();
                // Approves although the turn is over: a test can then show that a late approval
                // does not start the tool.
                return agent::ApprovalDecision::Approved;
            }
        }
        // No enumerator gets here; it gives the path after the switch a return value.
        return agent::ApprovalDecision::NotApproved;
    }

    // Lets a handler that ignored the cancellation return, and waits for it.
    void release_and_wait() {
        // With the other answers nothing ever sets returned_, so waiting would last the full
        // kStuck.
        if (answer_ != Answer::CancelTurnAndIgnoreIt) return;
        std::unique_lock lock(mutex_);
        released_ = true;
        released_cv_.notify_all();
        // One condition variable serves both directions; the two flags tell the waiters apart.
        released_cv_.wait_for(lock, kStuck, [&] { return returned_; });
    }

    std::vector<agent::ApprovalRequest> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    Probe& probe_;
    Answer answer_;
    bool requires_;
    // Not owned: it must outlive the handler, and may be null unless the answer cancels.
    std::stop_source* turn_;
    std::mutex mutex_;
    std::condition_variable_any released_cv_;
    bool released_ = false;
    bool returned_ = false;
    std::vector<agent::ApprovalRequest> requests_;
};

class ScriptedUserInput : public agent::UserInputHandler {
public:
    explicit ScriptedUserInput(std::expected<std::string, std::string> answer, std::stop_source* turn = nullptr)
        : answer_(std::move(answer)), turn_(turn) {}

    std::expected<std::string, std::string> request_user_input(const agent::UserInputRequest& request,
                                                               std::stop_token cancellation) override {
        requests.push_back(request);
        // Given a stop source, the handler cancels the turn itself, waits for its token to stop
        // and returns an error; answer_ is then never used.
        if (turn_ != nullptr) {
            turn_->request_stop();
            std::mutex m;
            std::condition_variable_any never;
            std::unique_lock lock(m);
            never.wait(lock, cancellation, [] { return false; });
            return std::unexpected(std::string("User input was cancelled"));
        }
        return answer_;
    }

    std::vector<agent::UserInputRequest> requests;

private:
    std::expected<std::string, std::string> answer_;
    std::stop_source* turn_;
};

inline records::AssistantToolCall call(std::string id, std::string name, std::string arguments = "{}") {
    return records::AssistantToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// Everything one phase needs; tests adjust the members before run().
struct Harness {
    test_support::TempDir dir{"vez-tool-phase"};
    // Initialised from dir, so it must stay declared after it. canonical resolves symbolic links
    // in the temporary path.
    std::filesystem::path root = std::filesystem::canonical(dir.path());
    tools::ToolRegistry registry;
    // Unset leaves the registry unfiltered; an empty set is still applied as a list.
    std::optional<tools::ToolNameSet> allowlist;
    bool workspace_open = true;
    std::stop_source stop;
    std::shared_ptr<agent::ApprovalHandler> approval;
    std::shared_ptr<agent::UserInputHandler> user_input;
    bool plan_mode = false;
    std::uint64_t permits = 8;
    std::set<std::string> repeated;
    std::vector<std::string> newly_loaded;
    std::shared_ptr<platform::Channel<protocol::ToolCallStatePayload>> process_output =
        std::make_shared<platform::Channel<protocol::ToolCallStatePayload>>();
    std::shared_ptr<tools::MutationIntentJournal> mutation_journal;

    // This and the members below are handed to the phase by reference and never reset here, so a
    // second run continues from the first one's values.
    records::TurnMetrics metrics;
    platform::MillisecondTotal scheduling_time;
    records::AgentContext context;
    std::optional<std::string> cleanup_failure;

    void add(std::string name, bool mutating, Behaviour behaviour) {
        registry.register_tool(std::make_shared<ScriptedTool>(std::move(name), mutating, std::move(behaviour)));
    }

    std::vector<agent::AgentEvent> run(std::vector<records::AssistantToolCall> calls) {
        // Works on a copy, so an allow list narrows this run and leaves the registry whole for the
        // next.
        tools::ToolRegistry effective = registry;
        if (allowlist) effective = std::move(effective).with_allowlist(*allowlist);
        agent::ToolPhaseTurn turn{
            .turn_id = "turn-1",
            .session_id = std::string("session-1"),
            .registry = std::make_shared<const tools::ToolRegistry>(std::move(effective)),
            .workspace = tools::ToolWorkspace{.root = root, .is_open = workspace_open},
            .context_template =
                tools::ToolInvocationContext{
                    .turn_id = "turn-1",
                    .call_id = "",
                    .cancellation = tools::ToolCancellation(stop.get_token()),
                    .process_output = platform::Sender<protocol::ToolCallStatePayload>(process_output),
                    .launch_journal = nullptr,
                    .mutation_journal = mutation_journal,
                },
            .process_output = process_output,
            .approval = approval,
            .user_input = user_input,
            .plan_mode = plan_mode,
            .tool_call_permits = permits,
            .cancellation = stop.get_token(),
        };
        agent::ToolPhaseAnswer answer{
            .invocation_id = "turn-1:invocation:1",
            .calls = std::move(calls),
            .repeated_call_ids = repeated,
            .newly_loaded_instruction_paths = newly_loaded,
            .phase_start = std::chrono::steady_clock::now(),
        };

        auto channel = agent::AgentEventChannel::create();
        std::vector<agent::AgentEvent> events;
        // Drains the stream while the phase is still sending. Until the join, events belongs to
        // this thread alone.
        std::jthread relay([&events, stream = std::move(channel.stream)]() mutable {
            while (auto event = stream.next()) events.push_back(std::move(*event));
        });
        {
            // The sender lives in this inner scope so that it is destroyed before the join: that
            // closes the stream, next() comes back empty and the relay loop ends. Kept alive any
            // longer, it would leave the join waiting.
            agent::AgentEventSender sender = std::move(channel.sender);
            agent::ToolPhaseState state{.events = sender,
                                        .metrics = metrics,
                                        .scheduling_time = scheduling_time,
                                        .context = context,
                                        .cleanup_failure = cleanup_failure};
            agent::run_tool_phase(turn, answer, state);
        }
        relay.join();
        return events;
    }
};

}  // namespace tool_phase_test
