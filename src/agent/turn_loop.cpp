/*
 * Runs one agent turn on a thread of its own, from setup to its terminal event. Each step checks
 * for cancellation, takes in steering, checks the step limit, prepares the context and asks the
 * model. An answer without tool calls completes the turn; one with calls goes through the tool
 * phase and back to the head of the loop. The steps share their state through one Turn object,
 * which the thread owns. Whatever reports the turn as ended must already have sent the terminal
 * event, because the loop adds none.
 */
#include "agent/turn_loop.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "agent/context_preparation.hpp"
#include "agent/metrics.hpp"
#include "agent/model_call.hpp"
#include "agent/steering_apply.hpp"
#include "agent/tool_phase.hpp"
#include "agent/turn_setup.hpp"
#include "context/context_model.hpp"
#include "platform/checked_arithmetic.hpp"

namespace agent {


std::optional<std::string> non_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A launch without a steering channel gets a fresh one, so the inbox can be used and closed
// without a null check.
Turn::Turn(AgentRuntime runtime_in, TurnLaunch launch, AgentEventSender events_in)
    : runtime(std::move(runtime_in)),
      workspace(std::move(launch.workspace)),
      config(std::move(launch.config)),
      carried_context(std::move(launch.context)),
      inbox(launch.steering ? std::move(launch.steering) : std::make_shared<SteeringChannel>()),
      cancellation(std::move(launch.cancellation)),
      selection(std::move(launch.skills)),
      events(std::move(events_in)),
      launch_journal(std::move(launch.launch_journal)),
      mutation_journal(std::move(launch.mutation_journal)) {}

void Turn::emit(AgentEvent event) { (void)send_agent_event(events, std::move(event)); }

void Turn::move_to(TurnState next) { transition(state, next); }

void Turn::end_cancelled(std::optional<std::string> partial_response) {
    move_to(TurnState::Cancelled);
    emit(event::TurnCancelled{std::move(partial_response)});
}

// With `move_state` false the event still goes out, but the state stays where it was.
void Turn::end_failed(std::string error, std::optional<std::string> partial_response, bool move_state) {
    if (move_state) move_to(TurnState::Failed);
    emit(event::TurnFailed{std::move(error), std::move(partial_response)});
}

namespace {

void complete_turn(Turn& turn, std::string final_response) {
    // Comes first because the last statement moves the text away.
    context::push_assistant_response(turn.context, final_response);
    turn.move_to(TurnState::Completed);
    turn.metrics.elapsed_ms = elapsed_ms(turn.started);
    if (turn.last_compaction) turn.metrics.context_compaction = json::to_value(*turn.last_compaction);
    // Runs once the elapsed time and compaction figures are in place; a figure set after the event
    // below is built would be missing from it.
    recompute_derived(turn.metrics);
    report_used_skills(turn.skills, [&turn](AgentEvent event) { turn.emit(std::move(event)); });
    turn.emit(event::TurnCompleted{turn.metrics, std::move(final_response)});
}

enum class StepEnd { NextStep, TurnEnded };

// Results from this size on are written before the next request is built.
constexpr std::size_t kLargeResultsBytes = 64 * 1024;

// The size of the results in the history's last block, when that is a tool
// exchange: at the head of a step, the results the last step sent.
std::size_t last_results_bytes(const records::AgentContext& context) {
    // Calling back() on an empty history would be undefined.
    if (context.blocks.empty()) return 0;
    const auto* exchange = std::get_if<records::ContextBlock::ToolExchange>(&context.blocks.back().kind);
    if (exchange == nullptr) return 0;
    std::size_t bytes = 0;
    for (const records::SingleToolObservation& observation : exchange->observations) {
        bytes += observation.content.compact_size();
    }
    return bytes;
}

// Everything after a normal answer with tool calls: the limit, the
// instructions for the calls' paths and the tool phase.
StepEnd handle_tool_calls(Turn& turn, ModelAnswer answer) {
    // Clamped rather than cut off, so a huge count cannot shrink to a small one and slip under the
    // limit.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(answer.calls.size(), UINT32_MAX));
    const std::uint32_t limit = turn.limits.max_total_tool_calls;
    // A limit of 0 means none. The sum is taken in 64 bits so it cannot wrap, and the answer is
    // accepted or refused as a whole: with a limit of 10 and 8 calls already requested, 2 more
    // pass, while 3 more end the turn before any of them runs.
    if (limit != 0 && static_cast<std::uint64_t>(limit) < std::uint64_t{turn.metrics.tool_calls_requested} + count) {
        turn.end_failed(fmt::format("Total tool calls limit ({}) exceeded", limit), std::nullopt);
        return StepEnd::TurnEnded;
    }
    turn.metrics.tool_calls_requested = platform::saturating_add(turn.metrics.tool_calls_requested, count);

    // Has to come before the calls are moved into the phase's answer below.
    auto newly_loaded = load_call_instructions(turn, answer.calls, answer.arguments);
    if (!newly_loaded) {
        turn.end_failed(newly_loaded.error().to_string(), std::nullopt, /*move_state=*/false);
        return StepEnd::TurnEnded;
    }

    turn.move_to(TurnState::ExecutingTools);
    const ToolPhaseTurn phase_turn{
        .turn_id = turn.config.turn_id,
        .session_id = turn.config.session_id,
        .registry = turn.registry,
        .workspace = turn.workspace,
        .context_template = turn.context_template,
        .process_output = turn.process_output,
        .approval = turn.runtime.approval,
        .user_input = turn.runtime.user_input,
        .plan_mode = turn.config.plan_mode,
        .tool_call_permits = turn.limits.tool_call_permits,
        .cancellation = turn.cancellation,
    };
    // Takes the ids and calls out of `answer` but leaves its text and arguments, which are still
    // needed below.
    const ToolPhaseAnswer phase_answer{
        .invocation_id = std::move(answer.invocation_id),
        .calls = std::move(answer.calls),
        .repeated_call_ids = std::move(answer.repeated_call_ids),
        .newly_loaded_instruction_paths = std::move(*newly_loaded),
        .phase_start = Clock::now(),
    };
    // Holds references and pointers into the turn, so what the phase changes is in the turn as
    // soon as it returns.
    ToolPhaseState phase_state{
        .events = turn.events,
        .metrics = turn.metrics,
        .scheduling_time = turn.tool_scheduling,
        .context = turn.context,
        .cleanup_failure = turn.cleanup_failure,
        .preceding_tool_calls = &turn.preceding_tool_calls,
        .skills = &turn.skills,
    };
    run_tool_phase(phase_turn, phase_answer, phase_state, std::move(answer.arguments));
    turn.continuation_tool_results = true;

    // Cancellation wins over a clean-up failure: the report is then dropped, and the head of the
    // next step ends the turn as cancelled.
    if (turn.cleanup_failure && !is_cancel_signalled(turn.cancellation)) {
        turn.end_failed(fmt::format("Command process cleanup could not be verified; stopping the turn for safety: {}",
                                    *turn.cleanup_failure),
                        non_empty(answer.text), /*move_state=*/false);
        return StepEnd::TurnEnded;
    }
    // Cleared so that a report from this phase cannot end the turn after a later one.
    turn.cleanup_failure.reset();
    turn.move_to(TurnState::CallingModel);
    return StepEnd::NextStep;
}

// One step from its head to the next head or the end of the turn.
StepEnd run_step(Turn& turn) {
    if (is_cancel_signalled(turn.cancellation)) {
        turn.end_cancelled(std::nullopt);
        return StepEnd::TurnEnded;
    }
    // Large results of the last step are written before this step's request
    // is built and held (see await_events_taken); small ones while the model
    // is asked, when the turn's processor would otherwise wait.
    if (last_results_bytes(turn.context) >= kLargeResultsBytes) await_events_taken(turn.events, turn.cancellation);
    // This and the steering below run before the context is prepared, so what they change in the
    // turn can still reach this step's request.
    refresh_active_skill_guidance(turn);
    drain_steering(turn);
    const std::uint32_t max_steps = turn.limits.max_steps;
    // A limit of 0 means none. The count is compared before the step does its work: with a limit
    // of 3, the step that finds 3 already used ends the turn without asking the model.
    if (max_steps != 0 && turn.metrics.agent_steps >= max_steps) {
        turn.end_failed(fmt::format("Step Limit Reached: this execution used {} agent steps (limit {}). Completed "
                                    "work is preserved. Continue to review the current workspace and finish the "
                                    "remaining task with a fresh step budget.",
                                    turn.metrics.agent_steps, max_steps),
                        std::nullopt);
        return StepEnd::TurnEnded;
    }
    auto plan = resolve_step_model(turn);
    if (!plan) {
        turn.end_failed(std::move(plan.error()), std::nullopt);
        return StepEnd::TurnEnded;
    }
    // Only a pointer is kept, so the definitions must stay unchanged in the turn until the model
    // call is over.
    plan->tools = &offered_tool_definitions(turn);

    // Declared outside the block so that it outlives `offered`, which is destroyed as soon as the
    // context is prepared, before the model is called.
    std::optional<context::CompiledContext> compiled;
    {
        const context::BlockMeasures::OfferedTools offered(turn.block_measures, plan->tools->definitions,
                                                           plan->tools->array);
        compiled = prepare_step_context(turn, plan->tools->definitions);
    }
    // Nothing is sent here: an empty result means the preparation has already ended the turn.
    if (!compiled) return StepEnd::TurnEnded;

    auto invocation = run_model_invocation(turn, std::move(*plan), std::move(*compiled));
    switch (invocation.end) {
        case InvocationEnd::TurnEnded:
            return StepEnd::TurnEnded;
        // The answer is not used; the loop starts again from the head, where cancellation and the
        // step limit are checked anew.
        case InvocationEnd::Steered:
            return StepEnd::NextStep;
        case InvocationEnd::Answered:
            break;
    }
    if (invocation.answer.calls.empty()) {
        complete_turn(turn, std::move(invocation.answer.text));
        return StepEnd::TurnEnded;
    }
    return handle_tool_calls(turn, std::move(invocation.answer));
}

}  // namespace

void run_turn(Turn& turn) {
    // A false result ends the thread's work without an event from here, so setup has to report its
    // own failure.
    if (!set_up_turn(turn)) return;
    // Catches a cancellation that arrived during setup, before any skill is activated.
    if (is_cancel_signalled(turn.cancellation)) {
        turn.end_cancelled(std::nullopt);
        return;
    }
    // Done once, ahead of the first step, so that step already works on the context with the
    // selected skills.
    activate_selected_skills(turn.skills, turn.selection.names, turn.config.session_id, turn.config.turn_id,
                             turn.context, [&turn](AgentEvent event) { turn.emit(std::move(event)); });
    turn.move_to(TurnState::CallingModel);
    // The body is empty because the condition does the work: each pass runs one whole step.
    while (run_step(turn) == StepEnd::NextStep) {
    }
}

// Returns at once with the receiving end while the turn runs on. The turn takes the sending end
// and its own copy of the runtime, so the caller's `runtime` need not outlive this call.
AgentEventStream spawn_agent_turn(const AgentRuntime& runtime, TurnLaunch launch) {
    auto channel = AgentEventChannel::create();
    auto turn = std::make_unique<Turn>(runtime, std::move(launch), std::move(channel.sender));
    // Detached: nothing waits for the turn; it reaches its end through its
    // own exits, cancellation included.
    std::thread([turn = std::move(turn)]() mutable {
        // Must finish before the turn is released, since it works on the turn by reference. The
        // inbox needs its explicit close afterwards because the caller may share it, and then
        // destroying the turn would not end it.
        run_turn(*turn);
        // Later steering fails at the sender: no turn takes it any more.
        turn->inbox->close();
        turn.reset();  // releases the event sender: the stream ends
    }).detach();
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return.
    return std::move(channel.stream);
}

}  // namespace agent
