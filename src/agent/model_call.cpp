/*
 * Runs one model call of a turn from the request to its closing record. The request is built from
 * the turn and the step's plan, the start is announced, and the provider's stream is opened; its
 * items then reach the consuming loop through the turn's inbox, which also carries steering
 * messages and the wake-up of a cancellation. A sequence number on each stream item separates this
 * call from earlier ones. Events fill one shared record of the answer, which the settling step
 * reads to choose between an answer, a restart after steering, and the end of the turn.
 */
#include "agent/model_call.hpp"

#include <map>
#include <utility>

#include <fmt/core.h>

#include "agent/metrics.hpp"
#include "agent/steering_apply.hpp"
#include "json/utf8.hpp"
#include "platform/checked_arithmetic.hpp"
#include "providers/capabilities.hpp"

namespace agent {

using platform::saturating_increment;

namespace {

namespace ev = providers::stream_event;

session::ModelContinuationReason take_continuation_reason(Turn& turn) {
    using R = session::ModelContinuationReason;
    // Neither flag set means Initial; both set means ToolResultsAndSteering.
    const R reason = turn.continuation_tool_results
                         ? (turn.continuation_steering ? R::ToolResultsAndSteering : R::ToolResults)
                         : (turn.continuation_steering ? R::Steering : R::Initial);
    // Reading the reason uses it up: a second call for the same invocation would report Initial,
    // so it is taken once, while the start record is built.
    turn.continuation_tool_results = false;
    turn.continuation_steering = false;
    return reason;
}

std::string requested_reasoning_name(records::ReasoningSelection selection) {
    return std::string(providers::wire_name(providers::normalize(selection)));
}

// What an invocation gathers while its answer streams.
struct Gathered {
    std::string text;
    session::GeneratedContentEstimates estimates;
    std::optional<records::DetailedUsage> usage;
    std::optional<std::string> finish_reason;
    std::optional<std::string> request_id;
    // Measured from the setup clock, unlike the two times below, which count from the invocation's
    // start.
    std::optional<std::uint64_t> stream_setup_ms;
    std::optional<std::uint64_t> first_event_ms;
    std::optional<std::uint64_t> first_text_ms;
    // Keyed by call id so that later deltas find their call. The map sorts by id, which is why the
    // order of arrival is kept separately in `call_order`.
    std::map<std::string, records::AssistantToolCall> calls;
    std::vector<std::string> call_order;
    // Set by the Done event alone. A stream that ends without it is settled as incomplete, even if
    // text has arrived.
    bool done = false;
};

// The identity, clocks and gathered answer of one call. It borrows the turn by reference and must
// not outlive it. Once the start has been announced, each way out emits one closing record through
// `finish`: `open_stream` does so when it returns false, and `settle` in all other cases.
class Invocation {
public:
    Invocation(Turn& turn, std::uint32_t sequence) : turn_(turn), sequence_(sequence) {}

    // Turn "t1" with sequence 3 gives "t1:invocation:3". The start, usage and closing records
    // carry this same id, which ties them together.
    std::string id() const { return fmt::format("{}:invocation:{}", turn_.config.turn_id, sequence_); }
    [[nodiscard]] std::uint32_t sequence() const { return sequence_; }

    void finish(session::ModelInvocationStatus status, std::optional<std::string> error_class) {
        // The gathered figures are copied, not moved, so the answer can still be taken afterwards.
        // The duration runs from `start_`, so `mark_started` must have been called.
        session::ModelInvocationFinished record{
            .invocation_id = id(),
            .status = status,
            .finish_reason = gathered_.finish_reason,
            .ended_at_unix_ms = unix_millis_now(),
            .stream_setup_duration_ms = gathered_.stream_setup_ms,
            .time_to_first_event_ms = gathered_.first_event_ms,
            .time_to_first_text_ms = gathered_.first_text_ms,
            .duration_ms = elapsed_ms(start_),
            .usage = gathered_.usage,
            .usage_provenance = gathered_.usage ? std::optional(session::UsageProvenance::ProviderReported)
                                                : std::nullopt,
            .provider_request_id = gathered_.request_id,
            .error_class = std::move(error_class),
            .generated_content_estimates = gathered_.estimates,
        };
        turn_.emit(event::ModelInvocationFinished{std::move(record)});
    }

    void mark_started() { start_ = Clock::now(); }
    void mark_setup_started() { setup_start_ = Clock::now(); }
    void mark_stream_opened() { gathered_.stream_setup_ms = elapsed_ms(setup_start_); }
    [[nodiscard]] Clock::time_point setup_start() const { return setup_start_; }

    void note_item() {
        // Both first-event times are written once but from different origins: this one from the
        // invocation's start, the other from the turn's. Later invocations of the turn therefore
        // leave the turn's figure as it is.
        if (!gathered_.first_event_ms) gathered_.first_event_ms = elapsed_ms(start_);
        if (!turn_.metrics.time_to_first_provider_event_ms) {
            turn_.metrics.time_to_first_provider_event_ms = elapsed_ms(turn_.started);
        }
    }

    void consume(providers::ProviderStreamEvent event) {
        // The visitor passes a mutable reference to the local event, which lets the handlers move
        // strings out of it. An event kind without a matching `on` overload does not compile.
        std::visit([this](auto& e) { on(e); }, event);
    }

    Gathered& gathered() { return gathered_; }

private:
    void on(ev::TextDelta& e) {
        if (!gathered_.first_text_ms) gathered_.first_text_ms = elapsed_ms(start_);
        if (!turn_.metrics.time_to_first_text_ms) turn_.metrics.time_to_first_text_ms = elapsed_ms(turn_.started);
        // The text is appended and counted before the last line moves it into the event; moving it
        // earlier would leave nothing to store.
        gathered_.text += e.text;
        count_fragment(gathered_.estimates.visible_text, e.text);
        turn_.emit(event::AssistantDelta{std::move(e.text)});
    }
    void on(ev::ReasoningDelta& e) {
        // Reasoning is counted and forwarded but kept out of the gathered text, so it is not part
        // of the answer.
        count_fragment(gathered_.estimates.reasoning_text, e.text);
        turn_.emit(event::AssistantReasoningDelta{std::move(e.text)});
    }
    void on(ev::ToolCallStarted& e) {
        count_fragment(gathered_.estimates.tool_call_content, e.name);
        // A repeated start for a known id keeps the first call, with its name and the arguments
        // collected so far. Its name has still been counted in the estimate.
        if (gathered_.calls.contains(e.id)) return;
        gathered_.call_order.push_back(e.id);
        gathered_.calls.emplace(e.id, records::AssistantToolCall{e.id, std::move(e.name), {}});
    }
    void on(ev::ToolCallNameDelta& e) {
        count_fragment(gathered_.estimates.tool_call_content, e.name);
        // Names may come in pieces: "read_" followed by "file" becomes "read_file". A piece for an
        // id that was never started adds to the estimate only.
        if (auto found = gathered_.calls.find(e.id); found != gathered_.calls.end()) found->second.name += e.name;
    }
    void on(ev::ToolCallArgumentsDelta& e) {
        count_fragment(gathered_.estimates.tool_call_content, e.arguments);
        if (auto found = gathered_.calls.find(e.id); found != gathered_.calls.end()) {
            found->second.arguments += e.arguments;
        }
    }
    // Nothing to do per call: names and arguments have been built from the deltas, and they are
    // checked together once the answer is complete.
    void on(ev::ToolCallCompleted& /*e*/) {}
    void on(ev::ProviderRequestId& e) { gathered_.request_id = std::move(e.id); }
    void on(ev::FinishReason& e) { gathered_.finish_reason = std::move(e.reason); }
    void on(ev::Usage& e) {
        // The latest report replaces the earlier one for the closing record, while the turn's
        // metrics below add up each report.
        gathered_.usage = e.usage;
        turn_.emit(event::ModelInvocationUsage{session::ModelInvocationUsage{
            .invocation_id = id(),
            .usage = e.usage,
            .provenance = session::UsageProvenance::ProviderReported,
            .available = e.usage.prompt_tokens || e.usage.completion_tokens || e.usage.cached_prompt_tokens ||
                         e.usage.reasoning_tokens || e.usage.total_tokens,
        }});
        // Must come before the next event, which carries a copy of the totals including this
        // report.
        add_usage(turn_.metrics, e.usage);
        turn_.emit(event::UsageUpdated{turn_.metrics.cumulative_usage});
    }
    void on(ev::Done& /*e*/) { gathered_.done = true; }

    Turn& turn_;
    std::uint32_t sequence_;
    Clock::time_point start_;
    Clock::time_point setup_start_;
    Gathered gathered_;
};

// The request lends the turn's context, which the compiled blocks went back
// into: the body is written from it before the call returns.
providers::ProviderRequest build_request(Turn& turn, StepPlan& plan, const context::CompiledContext& compiled) {
    providers::ProviderRequest request;
    request.model = turn.model_id;
    request.context = &turn.context;
    request.tool_result_texts = &turn.tool_result_texts;
    request.input_tokens = compiled.compiled_estimated_tokens;
    // An empty tool list is treated like no list, and `lent_tools` stays unset.
    if (plan.tools != nullptr && !plan.tools->definitions.empty()) request.lent_tools = plan.tools;
    request.reasoning = turn.reasoning;
    request.session_id = turn.config.session_id;
    // Without known capabilities the model's own limits stay unset; the turn's budget limits below
    // apply either way.
    if (plan.capabilities) {
        request.context_window_tokens = plan.capabilities->context_window_tokens;
        request.max_tokens = plan.capabilities->max_output_tokens;
    }
    request.max_input_tokens = turn.budget.max_estimated_tokens;
    request.max_request_bytes = turn.budget.max_serialized_bytes;
    request.input_bytes_hint = compiled.compiled_serialized_bytes;
    return request;
}

// The calls in first-seen order, or the id of the first call without a name.
std::expected<std::vector<records::AssistantToolCall>, std::string> assemble_calls(Turn& turn, Gathered& gathered,
                                                                                   std::set<std::string>& repeated) {
    std::vector<records::AssistantToolCall> calls;
    calls.reserve(gathered.call_order.size());
    for (const auto& id : gathered.call_order) {
        // The lookup cannot miss, because an id enters `call_order` together with its entry in the
        // map.
        auto& call = gathered.calls.at(id);
        // The lossy conversion lets the blank test run on a name with broken UTF-8; the stored
        // name is not changed. The first nameless call ends the assembly, and its id serves as the
        // error.
        if (json::trim_unicode_space(json::to_utf8_lossy(call.name)).empty()) return std::unexpected(id);
        // Compares name and raw argument text with all calls requested so far in the turn,
        // including those earlier in this answer. The same arguments with different spacing count
        // as a new call. The values are copied here, before the call is moved out below.
        if (!turn.requested_calls.emplace(call.name, call.arguments).second) {
            saturating_increment(turn.metrics.repeated_identical_tool_calls);
            repeated.insert(id);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// The record that opens the invocation; its clocks start here.
void announce_start(Turn& turn, Invocation& invocation, const StepPlan& plan,
                    const providers::ProviderRequest& request, const std::optional<providers::RequestParts>& parts,
                    std::uint64_t input_tokens) {
    const auto& provider = *turn.runtime.provider;
    // Building this record uses up the turn's preceding tool calls and continuation flags, so it
    // must happen once per invocation. Part sizes already measured by the context compiler are
    // reused; otherwise the request's messages and tools are measured here.
    session::ModelInvocationStarted started{
        .task_id = turn.config.turn_id,
        .session_id = turn.config.session_id,
        .turn_id = turn.config.turn_id,
        .attempt_id = fmt::format("{}:attempt:{}", turn.config.turn_id, invocation.sequence()),
        .invocation_id = invocation.id(),
        .provider = std::string(provider.kind_name()),
        .model = plan.effective_model,
        .requested_reasoning_effort = requested_reasoning_name(turn.reasoning),
        .effective_reasoning_configuration = provider.reasoning_request_fields(plan.reasoning.effective),
        .capability_metadata = plan.capabilities,
        .sequence = invocation.sequence(),
        .request_size_estimates = parts ? request_size_estimates(*parts, input_tokens)
                                        : estimate_context_token_breakdown(
                                              providers::request_messages(request),
                                              providers::request_tools_or_none(request), input_tokens),
        .preceding_tool_calls = std::exchange(turn.preceding_tool_calls, {}),
        .continuation_reason = take_continuation_reason(turn),
        .started_at_unix_ms = 0,
    };
    // The clock starts only after the record is built, so the time spent measuring sizes is not
    // charged to the invocation. The wall-clock start is filled in right after it.
    invocation.mark_started();
    started.started_at_unix_ms = unix_millis_now();
    turn.emit(event::ModelInvocationStarted{std::move(started)});
    // Started after the event is sent, so sending it counts in the invocation's duration but not
    // in the stream setup time.
    invocation.mark_setup_started();
}

// Opens the answer's stream and starts pumping it into the inbox; false
// when the turn has ended instead (cancelled meanwhile, or refused by the
// provider).
bool open_stream(Turn& turn, Invocation& invocation, providers::ProviderRequest request, std::stop_token stop) {
    using Status = session::ModelInvocationStatus;
    auto opened = turn.runtime.provider->stream_chat(std::move(request), std::move(stop));
    invocation.mark_stream_opened();
    // Checked before the error, since a stopped call may well come back as a failure, and that
    // should be recorded as a cancellation. A stream that did open is dropped on return.
    if (is_cancel_signalled(turn.cancellation)) {
        invocation.finish(Status::Cancelled, "cancelled");
        turn.end_cancelled(std::nullopt);
        return false;
    }
    if (!opened) {
        invocation.finish(Status::Failed, std::string(opened.error().error_class()));
        turn.end_failed(opened.error().to_string(), std::nullopt);
        return false;
    }
    // What has already arrived goes to the inbox from here: a short answer
    // often comes whole with its headers, and handing it to the pump would
    // cost two thread wake-ups a step for nothing to wait on. The pump reads
    // only what is still to come, after these items.
    std::unique_ptr<ModelStream> stream = std::move(*opened);
    while (stream->ready()) {
        auto item = stream->next();
        // Read before the item is moved into the signal. An item without a value marks the
        // stream's end and is still sent, because the consuming loop waits for that marker.
        const bool ended = !item.has_value();
        // Once the end is delivered or the inbox refuses an item, there is nothing left to pump.
        // The result is still true: the consuming loop finds out how the stream ended.
        if (!turn.inbox->send(TurnSignal{detail::StreamSignal{invocation.sequence(), std::move(item)}}) || ended) {
            return true;
        }
    }
    // Created the first time a stream has more to come, then reused by the turn's later
    // invocations.
    if (!turn.stream_pump) turn.stream_pump = std::make_unique<StreamPump>(turn.inbox);
    turn.stream_pump->start(std::move(stream), invocation.sequence());
    return true;
}

// Why the stream stopped being consumed; all false for an answer that
// reached its end.
struct StreamStop {
    // Each exit of the consuming loop sets at most one of these three.
    bool steered = false;
    bool cancelled = false;
    std::optional<providers::ProviderError> failure;
};

// Consumes this invocation's items from the inbox until the answer ends, a
// steering instruction is taken, or the turn is cancelled. Items of earlier
// invocations still in the inbox are dropped.
StreamStop consume_stream(Turn& turn, Invocation& invocation) {
    StreamStop stop;
    while (true) {
        auto signal = turn.inbox->receive();
        // No signal will come. Unless the turn was cancelled, all fields stay false and the Done
        // flag decides whether the answer was complete.
        if (!signal) {
            stop.cancelled = is_cancel_signalled(turn.cancellation);
            return stop;
        }
        if (auto* message = std::get_if<SteeringMessage>(&*signal)) {
            auto text = steering_user_text(message->instruction);
            // An instruction that yields no text is passed over, and the answer goes on streaming.
            if (!text) continue;
            // Applied before the loop is left, so the instruction is already part of the turn when
            // the step starts again.
            apply_steering(turn, *message, std::move(*text));
            stop.steered = true;
            return stop;
        }
        // Only stream signals are expected past this point; `std::get` would throw on another
        // kind.
        auto& stream_signal = std::get<detail::StreamSignal>(*signal);
        if (stream_signal.sequence != invocation.sequence()) continue;
        // An empty item is either the stream's real end or the wake-up sent by the cancellation
        // callback. The turn's token tells which.
        if (!stream_signal.item) {
            stop.cancelled = is_cancel_signalled(turn.cancellation);
            return stop;
        }
        // An error that arrives after a cancellation is taken as its consequence, not as a
        // provider failure.
        if (!stream_signal.item->has_value() && is_cancel_signalled(turn.cancellation)) {
            stop.cancelled = true;
            return stop;
        }
        // Placed after the cancellation checks but before the failure test, so a provider error
        // counts as a first event too.
        invocation.note_item();
        if (!stream_signal.item->has_value()) {
            stop.failure = std::move(stream_signal.item->error());
            return stop;
        }
        invocation.consume(std::move(**stream_signal.item));
    }
}

// A complete answer: its calls assembled and their arguments parsed.
InvocationResult take_answer(Turn& turn, Invocation& invocation) {
    Gathered& gathered = invocation.gathered();
    InvocationResult result{.end = InvocationEnd::Answered, .answer = {}};
    result.answer.invocation_id = invocation.id();
    auto calls = assemble_calls(turn, gathered, result.answer.repeated_call_ids);
    if (!calls) {
        // The closing record has already been sent by now, so only the turn is ended here, with
        // the text received so far.
        turn.end_failed(fmt::format("Model returned a tool call without a function name (call id {})", calls.error()),
                        non_empty(gathered.text));
        return {};
    }
    result.answer.calls = std::move(*calls);
    result.answer.arguments.reserve(result.answer.calls.size());
    // Keeps the two lists parallel: `arguments[i]` belongs to `calls[i]`.
    for (const auto& call : result.answer.calls) result.answer.arguments.push_back(parse_arguments(call));
    // Moved last, because the failure path above still needs the text.
    result.answer.text = std::move(gathered.text);
    return result;
}

// The invocation's closing record, then the answer, a new start of the step
// after steering, or the turn's end.
InvocationResult settle(Turn& turn, Invocation& invocation, StreamStop stop) {
    using Status = session::ModelInvocationStatus;
    Gathered& gathered = invocation.gathered();
    // The cases are tested in a fixed order, and only what passes them all counts as an answer. An
    // empty result is returned after the turn itself has been ended.
    if (stop.failure) {
        const bool incomplete = stop.failure->kind == providers::ProviderErrorKind::IncompleteResponse;
        invocation.finish(incomplete ? Status::Incomplete : Status::Failed, std::string(stop.failure->error_class()));
        turn.end_failed(stop.failure->to_string(), non_empty(gathered.text));
        return {};
    }
    // The one early exit that leaves the turn running: the caller learns that the step starts
    // anew, and the partial text is not handed on in the result.
    if (stop.steered) {
        invocation.finish(Status::Cancelled, "steered");
        return {.end = InvocationEnd::Steered, .answer = {}};
    }
    if (stop.cancelled) {
        invocation.finish(Status::Cancelled, "cancelled");
        turn.end_cancelled(non_empty(gathered.text));
        return {};
    }
    if (!gathered.done) {
        const auto error = providers::ProviderError::incomplete_response("provider stream ended without a completion marker");
        invocation.finish(Status::Incomplete, std::string(error.error_class()));
        turn.end_failed(error.to_string(), non_empty(gathered.text));
        return {};
    }
    // Whether any call was started decides the status, before the names are checked in
    // `take_answer`.
    invocation.finish(gathered.call_order.empty() ? Status::Completed : Status::ToolCalls, std::nullopt);
    // Only an invocation that reached its Done event gets here, so the waits of failed, steered or
    // cancelled ones are not added. Opening the stream is part of the wait.
    turn.metrics.cumulative_provider_wait_ms = turn.provider_wait.add_since(invocation.setup_start());
    return take_answer(turn, invocation);
}

}  // namespace

InvocationResult run_model_invocation(Turn& turn, StepPlan plan, context::CompiledContext compiled) {
    // Counted before anything can fail, so a call that the provider refuses is included, as is
    // each restart after steering.
    saturating_increment(turn.metrics.model_calls);
    saturating_increment(turn.metrics.agent_steps);
    saturating_increment(turn.invocation_sequence);
    // A fresh number per invocation is what lets the loop drop items left over from an abandoned
    // stream.
    const std::uint32_t sequence = turn.invocation_sequence;
    Invocation invocation(turn, sequence);

    const std::uint64_t input_tokens = compiled.compiled_estimated_tokens;
    // Moved out before the request is built, which is fine because `build_request` reads only the
    // token and byte figures of `compiled`.
    const std::optional<providers::RequestParts> parts = std::move(compiled.parts);
    providers::ProviderRequest request = build_request(turn, plan, compiled);
    announce_start(turn, invocation, plan, request, parts, input_tokens);

    // The call's own stop: the turn's cancellation, and the loop abandoning
    // the answer. A cancellation also wakes the loop's wait on the inbox.
    std::stop_source call_stop;
    // Declared after `call_stop`, which it captures by reference, so it is destroyed first. If the
    // turn is already cancelled, the callback runs right here in the constructor. The empty item
    // it sends carries this sequence, so a later invocation would ignore it.
    std::stop_callback on_cancel(turn.cancellation, [&call_stop, inbox = turn.inbox, sequence] {
        call_stop.request_stop();
        inbox->send(TurnSignal{detail::StreamSignal{sequence, std::nullopt}});
    });
    if (!open_stream(turn, invocation, std::move(request), call_stop.get_token())) return {};
    StreamStop stop = consume_stream(turn, invocation);
    // After steering the provider may still be sending, so the stop is requested before waiting
    // for the pump.
    call_stop.request_stop();
    // The pump is absent when no stream of this turn has needed one yet.
    if (turn.stream_pump) turn.stream_pump->wait_released();
    return settle(turn, invocation, std::move(stop));
}

}  // namespace agent
