/*
 * Settles the tool calls of one model answer and hands their results back to the conversation. A
 * first pass takes the calls in answer order: some end there, the others go to an execution list
 * that is cut into batches and run one batch after another. Both ways end in conclude, which
 * collects the observations, and the exchange puts these back into answer order. Metrics, events
 * and the context are shared through ToolPhaseState, and positions_ ties each entry of the
 * execution list to its place in the answer.
 */
#include "agent/tool_phase.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/gating.hpp"
#include "agent/metrics.hpp"
#include "agent/runtime_tools.hpp"
#include "agent/scheduler.hpp"
#include "agent/tool_exchange.hpp"
#include "agent/tool_telemetry.hpp"
#include "platform/checked_arithmetic.hpp"

namespace agent {

using platform::saturating_add;
using platform::saturating_increment;

namespace {

using session::ToolExecutionMode;

// One tool phase: the first pass over the answer, the batches, the exchange.
class ToolPhase {
public:
    // The turn, answer and state are kept by reference and must outlive the object. A null
    // registry is replaced by an empty one, so registry_ can be dereferenced everywhere.
    ToolPhase(const ToolPhaseTurn& turn, const ToolPhaseAnswer& answer, ToolPhaseState& state,
              std::vector<ParsedArguments> arguments)
        : turn_(turn), answer_(answer), state_(state), registry_(turn.registry ? turn.registry : empty_registry()),
          arguments_(std::move(arguments)) {
        // Later steps index arguments_ by answer position without a check, so its size must equal
        // the number of calls. With three calls and two values the list is dropped and all three
        // are parsed again.
        if (arguments_.size() == answer.calls.size()) return;
        arguments_.clear();
        for (const auto& call : answer.calls) arguments_.push_back(parse_arguments(call));
    }

    // Moves the collected members out, so it can run only once per object.
    void run() {
        std::vector<ExecutionEntry> execution;
        for (std::uint64_t position = 0; position < answer_.calls.size(); ++position) {
            const auto& call = answer_.calls[position];
            if (auto entry = first_pass(call, position)) {
                execution.push_back(std::move(*entry));
                // Grows in step with the execution list; report relies on this to find a call's
                // place in the answer.
                positions_.push_back(position);
            }
        }

        // Measured before the first batch, so the tools' run time stays out, while a wait for the
        // user's answer in the first pass falls inside the span.
        state_.metrics.tool_scheduling_duration_ms = state_.scheduling_time.add_since(answer_.phase_start);
        for (const auto& batch : batch_tool_calls(*registry_, std::move(execution))) run_batch(batch);

        const std::vector<records::SingleToolObservation> observed = assemble_tool_exchange(
            ToolExchangeInput{.calls = answer_.calls,
                              .observations = std::move(observations_),
                              .pending_context_texts = std::move(pending_context_texts_),
                              .redacted_call_ids = std::move(redacted_call_ids_)},
            state_.context, state_.events);
        // The next model invocation reports what this exchange gave back.
        if (state_.preceding_tool_calls != nullptr) {
            state_.preceding_tool_calls->clear();
            // Only the error flag is left at this point, so denied, skipped and cancelled calls
            // all count as "failed" here.
            for (const records::SingleToolObservation& observation : observed) {
                state_.preceding_tool_calls->push_back(session::PrecedingToolCall{
                    observation.tool_name, observation.is_error ? "failed" : "succeeded"});
            }
        }
    }

private:
    // One empty registry is created on first use and shared by later phases; the language makes
    // that initialisation thread-safe.
    static std::shared_ptr<const tools::ToolRegistry> empty_registry() {
        static const auto registry = std::make_shared<const tools::ToolRegistry>();
        return registry;
    }

    // A cancel can show in the stop token or in the invocation context, so both are asked.
    [[nodiscard]] bool cancelled() const {
        return turn_.cancellation.stop_requested() || tools::turn_cancel_requested(turn_.context_template);
    }

    // A name the registry does not know counts as not mutating, which matches how the batches
    // treat it.
    [[nodiscard]] bool is_mutating(std::string_view name) const {
        const auto tool = registry_->get(name);
        return tool && tool->is_mutating();
    }

    // The result is dropped on purpose: the phase goes on when an event cannot be delivered.
    void send(AgentEvent event) { (void)send_agent_event(state_.events, std::move(event)); }

    // Each start is paired with one invocation_finished: at once in deny and skip, after the
    // user's reply in ask, and from report for the calls of a batch.
    void invocation_started(const records::AssistantToolCall& call, const ParsedArguments& arguments) {
        emit_tool_invocation_started(state_.events,
                                     ToolInvocationStart{.turn_id = turn_.turn_id,
                                                         .session_id = turn_.session_id,
                                                         .invocation_id = answer_.invocation_id,
                                                         .call = call,
                                                         .arguments = arguments,
                                                         .is_mutating = is_mutating(call.name),
                                                         .repeated = answer_.repeated_call_ids.contains(call.id)});
    }

    void invocation_finished(std::string_view call_id, std::string_view status, std::uint64_t duration_ms,
                             std::uint64_t approval_wait_ms, ToolExecutionMode mode) {
        emit_tool_invocation_finished(state_.events, ToolInvocationEnd{.invocation_id = answer_.invocation_id,
                                                                       .call_id = call_id,
                                                                       .status = status,
                                                                       .duration_ms = duration_ms,
                                                                       .approval_wait_ms = approval_wait_ms,
                                                                       .mode = mode});
    }

    // ToolOutput, ToolCompleted and the pending observation: how every call
    // of the phase ends.
    void conclude(const records::AssistantToolCall& call, std::uint64_t position, std::string_view status,
                  bool succeeded, json::Value value) {
        // One result, written once, shared by its output, its exchange and
        // the context.
        records::ToolContent content = records::ToolContent::with_compact_text(std::move(value));
        // The event takes a copy; the content is moved only into the observation, its last user.
        send(event::ToolOutput{.call_id = call.id, .tool_name = call.name, .content = content});
        send(event::ToolCompleted{
            .call_id = call.id, .tool_name = call.name, .status = std::string(status), .success = succeeded});
        observations_.push_back(PendingObservation{.call_id = call.id,
                                                   .tool_name = call.name,
                                                   .position = position,
                                                   .succeeded = succeeded,
                                                   .content = std::move(content)});
    }

    // Settles the calls that never reach the dispatcher; the others come
    // back for the execution list.
    std::optional<ExecutionEntry> first_pass(const records::AssistantToolCall& call, std::uint64_t position) {
        // Tested before the allow-list, so the registry has no say over these two names.
        if (call.name == kActivateSkillTool || call.name == kReadSkillResourceTool) {
            skill_tool(call, position);
            return std::nullopt;
        }
        // Stands before the ask_user test, so asking the user also needs the registry's
        // permission.
        if (!registry_->is_allowed(call.name)) {
            deny(call, position);
            return std::nullopt;
        }
        ParsedArguments& arguments = arguments_[position];
        if (call.name == kAskUserTool) {
            ask(call, position, arguments);
            return std::nullopt;
        }
        // Plan mode stops only mutating tools; read-only calls go on to the next test.
        if (turn_.plan_mode && is_mutating(call.name)) {
            skip(call, position, arguments, kPlanModeSkip);
            return std::nullopt;
        }
        // Arguments that did not parse name no paths to test, so such a call goes on to the
        // dispatcher, whose JSON check refuses it.
        if (arguments &&
            resolve_tool_call_paths(call.name, *arguments, answer_.newly_loaded_instruction_paths, turn_.workspace)) {
            skip(call, position, arguments, kInstructionsSkip);
            return std::nullopt;
        }
        // Moves the value out of arguments_, so that slot must not be read for this call again.
        return ExecutionEntry{.call = call, .arguments = std::move(arguments)};
    }

    // Counts as a tool error but not as an executed call, since nothing ran.
    void deny(const records::AssistantToolCall& call, std::uint64_t position) {
        saturating_increment(state_.metrics.tool_errors);
        // Hides the arguments in ToolExchangeCompleted, in line with the empty object that
        // ToolStarted shows below.
        redacted_call_ids_.insert(call.id);
        invocation_started(call, arguments_[position]);
        send(event::ToolStarted{.call_id = call.id, .tool_name = call.name, .arguments = json::Object{}});
        invocation_finished(call.id, "denied", 0, 0, ToolExecutionMode::Sequential);
        conclude(call, position, "denied", false,
                 error_content(turn_.workspace.is_open ? kPolicyDenial : kNoWorkspaceDenial));
    }

    // Leaves the metrics untouched, although the observation goes back to the model as an error.
    void skip(const records::AssistantToolCall& call, std::uint64_t position, const ParsedArguments& arguments,
              std::string_view message) {
        invocation_started(call, arguments);
        send(event::ToolStarted{.call_id = call.id, .tool_name = call.name, .arguments = shown_arguments(arguments)});
        invocation_finished(call.id, "skipped", 0, 0, ToolExecutionMode::Sequential);
        conclude(call, position, "skipped", false, error_content(message));
    }

    // Blocks the turn's thread inside the first pass, so the later calls of the answer are not
    // looked at until the user has replied or the wait has ended.
    void ask(const records::AssistantToolCall& call, std::uint64_t position, const ParsedArguments& arguments) {
        const auto start = std::chrono::steady_clock::now();
        invocation_started(call, arguments);
        json::Value shown = shown_arguments(arguments);
        // Reads the question while `shown` is still whole; ToolStarted takes the value away
        // further down.
        UserQuestion question = read_user_question(shown);
        const UserInputRequest request{.turn_id = turn_.turn_id,
                                       .call_id = call.id,
                                       .question = std::move(question.question),
                                       .options = std::move(question.options)};
        // The request is announced to the input channel before the event goes out, so a reply to
        // the event cannot come ahead of it.
        if (turn_.user_input) turn_.user_input->expect_user_input(request);
        send(event::UserInputRequested{
            .turn_id = turn_.turn_id, .call_id = call.id, .question = request.question, .options = request.options});
        send(event::ToolStarted{.call_id = call.id, .tool_name = call.name, .arguments = std::move(shown)});

        auto answer = ask_user(turn_.user_input, request, turn_.cancellation);
        const bool succeeded = answer.has_value();
        // The duration includes the user's time to reply; the approval wait is 0 because no
        // approval is involved.
        invocation_finished(call.id, succeeded ? "succeeded" : "failed", tools::elapsed_ms(start), 0,
                            ToolExecutionMode::Sequential);
        // Cancellation is looked at only after a failure, so an answer that did arrive counts as
        // succeeded even if a cancel follows it.
        const std::string_view status = succeeded ? "succeeded" : (cancelled() ? "cancelled" : "failed");
        conclude(call, position, status, succeeded,
                 succeeded ? json::Object{{"answer", json::Value(std::move(*answer))}} : error_content(answer.error()));
    }

    // activate_skill and read_skill_resource: neither sends invocation
    // telemetry; both count as read-only calls.
    void skill_tool(const records::AssistantToolCall& call, std::uint64_t position) {
        const auto start = std::chrono::steady_clock::now();
        redacted_call_ids_.insert(call.id);
        const json::Value arguments = shown_arguments(arguments_[position]);
        // Stands in when the state carries no skills, so both tools can work on a reference;
        // whatever is stored in it ends with this call.
        TurnSkills none;
        TurnSkills& skills = state_.skills != nullptr ? *state_.skills : none;
        // Runs before ToolStarted is sent, because the arguments to show come from the outcome.
        // Events of an activation therefore precede the ToolStarted of their call.
        SkillToolOutcome outcome =
            call.name == kActivateSkillTool
                ? activate_skill(skills, arguments, turn_.turn_id, turn_.session_id,
                                 [this](AgentEvent event) { send(std::move(event)); })
                : read_skill_resource(skills, arguments);
        send(event::ToolStarted{
            .call_id = call.id, .tool_name = call.name, .arguments = std::move(outcome.shown_arguments)});
        auto& metrics = state_.metrics;
        // Counted here because these calls do not pass through report.
        saturating_increment(metrics.tool_calls_executed);
        saturating_increment(metrics.read_only_calls);
        if (!outcome.succeeded) saturating_increment(metrics.tool_errors);
        metrics.cumulative_tool_duration_ms =
            saturating_add(metrics.cumulative_tool_duration_ms, tools::elapsed_ms(start));
        // Held back until the exchange block is in the context, so the text follows the tool
        // results instead of coming before them.
        if (outcome.context_text) pending_context_texts_.push_back(std::move(*outcome.context_text));
        conclude(call, position, outcome.succeeded ? "succeeded" : "failed", outcome.succeeded,
                 std::move(outcome.content));
    }

    // Holds references only, into this object and the turn, so it must not be kept beyond the
    // phase.
    [[nodiscard]] DispatchScope scope() const {
        return DispatchScope{
            .registry = *registry_, .workspace = turn_.workspace, .context_template = turn_.context_template};
    }

    void run_batch(const ToolCallBatch& batch) {
        std::vector<ToolCallOutcome> outcomes;
        if (batch.mode == ToolExecutionMode::Parallel) {
            // All starts are announced before the first call runs, since run_parallel_calls
            // returns only when the whole batch has ended.
            for (const auto& indexed : batch.calls) {
                invocation_started(indexed.call, indexed.arguments);
                send(event::ToolStarted{.call_id = indexed.call.id,
                                        .tool_name = indexed.call.name,
                                        .arguments = shown_arguments(indexed.arguments)});
            }
            outcomes = run_parallel_calls(batch.calls, scope(), turn_.tool_call_permits);
        } else {
            // A sequential batch holds exactly one call, so front() is its whole content.
            outcomes.push_back(run_sequential(batch.calls.front()));
        }
        // Placed after the calls have ended and before their results are reported.
        drain_process_cleanup(turn_.process_output.get(), state_.events, state_.cleanup_failure);
        for (auto& outcome : outcomes) report(std::move(outcome), batch.mode);
    }

    // Runs one mutating call on the turn's thread, after the approval step. A refusal becomes an
    // ordinary outcome, so report treats it like a failed tool.
    ToolCallOutcome run_sequential(const IndexedToolCall& indexed) {
        const auto& call = indexed.call;
        invocation_started(call, indexed.arguments);
        json::Value shown = shown_arguments(indexed.arguments);
        const bool asks = turn_.approval && turn_.approval->requires_approval();
        ApprovalRequest request{.turn_id = turn_.turn_id, .call_id = call.id, .tool_name = call.name, .arguments = shown};
        if (asks) {
            // As with questions, the approval channel knows the request before the event can
            // prompt a decision.
            turn_.approval->expect_approval(request);
            send(event::ApprovalRequested{
                .turn_id = turn_.turn_id, .call_id = call.id, .tool_name = call.name, .arguments = shown});
        }
        // Sent before the decision, so a call that is then refused has also been shown as started.
        send(event::ToolStarted{.call_id = call.id, .tool_name = call.name, .arguments = std::move(shown)});

        const ApprovalOutcome approval = await_approval(turn_.approval, request, turn_.cancellation);
        if (approval.decision == ApprovalDecision::Approved) {
            // No permits are passed: the call runs alone, with no others to compete with.
            return dispatch_tool_call(indexed, scope(), nullptr, approval.wait_ms);
        }
        // The duration is 0 because the tool did not run, but the time spent waiting for the
        // decision is still counted.
        return ToolCallOutcome{.call_id = call.id,
                               .tool_name = call.name,
                               .result = std::unexpected(approval_refusal(call.name, approval.cancelled)),
                               .index = indexed.index,
                               .duration_ms = 0,
                               .approval_wait_ms = approval.wait_ms};
    }

    // Turns one outcome into metrics, telemetry and an observation. The sums saturate, so a huge
    // value stays at the maximum instead of wrapping round to a small one.
    void report(ToolCallOutcome outcome, ToolExecutionMode mode) {
        auto& metrics = state_.metrics;
        saturating_increment(metrics.tool_calls_executed);
        metrics.cumulative_tool_duration_ms = saturating_add(metrics.cumulative_tool_duration_ms, outcome.duration_ms);
        metrics.approval_wait_duration_ms = saturating_add(metrics.approval_wait_duration_ms, outcome.approval_wait_ms);

        const bool succeeded = outcome.result.has_value();
        std::string status = "succeeded";
        json::Value content;
        if (succeeded) {
            content = std::move(*outcome.result);
        } else {
            saturating_increment(metrics.tool_errors);
            // The error supplies its own status word, so refusals and failures of the tool can be
            // told apart in the events.
            status = outcome.result.error().outcome();
            content = outcome.result.error().to_content();
        }
        invocation_finished(outcome.call_id, status, outcome.duration_ms, outcome.approval_wait_ms, mode);

        // A name the registry does not know adds to the executed calls but to neither of these two
        // counters.
        if (const auto tool = registry_->get(outcome.tool_name)) {
            auto& counter = tool->is_mutating() ? metrics.mutating_calls : metrics.read_only_calls;
            saturating_increment(counter);
        }
        // Maps the list index back to the answer. If call 1 of four was denied, positions_ is 0,
        // 2, 3, and the outcome with index 1 belongs to call 2.
        const std::uint64_t position =
            outcome.index < positions_.size() ? positions_[outcome.index] : outcome.index;
        // at() throws on a position outside the answer instead of reading past its end.
        conclude(answer_.calls.at(position), position, status, succeeded, std::move(content));
    }

    const ToolPhaseTurn& turn_;
    const ToolPhaseAnswer& answer_;
    ToolPhaseState& state_;
    std::shared_ptr<const tools::ToolRegistry> registry_;
    // Each call's parsed arguments, by position in the answer; a call that
    // goes on to the dispatcher takes its value along.
    std::vector<ParsedArguments> arguments_;

    // Position in the answer of each execution-list entry, by list index.
    std::vector<std::uint64_t> positions_;
    // Filled by conclude in the order the calls are settled, those of the first pass before those
    // of the batches.
    std::vector<PendingObservation> observations_;
    std::vector<std::string> pending_context_texts_;
    // Ids of denied calls and of skill tool calls; their arguments are left out of
    // ToolExchangeCompleted.
    std::set<std::string> redacted_call_ids_;
};

}  // namespace

// Uses a fresh object for each answer. An empty `arguments` is accepted: the constructor then
// parses the calls itself.
void run_tool_phase(const ToolPhaseTurn& turn, const ToolPhaseAnswer& answer, ToolPhaseState& state,
                    std::vector<ParsedArguments> arguments) {
    ToolPhase(turn, answer, state, std::move(arguments)).run();
}

}  // namespace agent
