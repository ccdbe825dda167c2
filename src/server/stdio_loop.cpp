#include "server/stdio_loop.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "json/utf8.hpp"
#include "platform/try.hpp"
#include "protocol/error_codes.hpp"
#include "protocol/message.hpp"
#include "platform/stderr_lines.hpp"
#include "server/dispatcher.hpp"
#include "server/message_handler.hpp"
#include "server/queue/queue_dispatch.hpp"
#include "server/server_state.hpp"

namespace server {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

constexpr std::string_view kDeadlineMessage =
    "[vedidur-eriza-vadir] Shutdown deadline reached; unresolved execution remains recorded for recovery.";

constexpr std::string_view kTaskFailedPrefix = "[vedidur-eriza-vadir] Skills operation task failed: ";

}  // namespace

std::expected<void, std::string> run_main_loop(ServerState& state) {
    MainLoop loop(state);
    return loop.run();
}

MainLoop::MainLoop(ServerState& state, MainLoopOptions options)
    : state_(state),
      options_(options),
      output_(options.output != nullptr ? *options.output : ProtocolOutput::standard()),
      events_(std::make_shared<platform::Channel<LoopEvent>>()),
      skill_tasks_(platform::Sender<SkillTaskEnded>(events_)) {
    // The loop's own sender replaces whatever the slot held.
    state_.queue->install_wakeup(platform::Sender<QueueWakeup>(events_));
    state_.output = &output_;
}

MainLoop::~MainLoop() {
    events_->close();
    state_.queue->install_wakeup(std::nullopt);
    state_.output = nullptr;
}

std::expected<void, std::string> MainLoop::run() {
    platform::LineReader reader(
        options_.input_fd,
        [events = events_, over = &input_over_](platform::LineReader::Event event) {
            if (!std::holds_alternative<platform::LineReader::Line>(event)) over->store(true);
            return std::visit([&](auto&& e) { return events->send(LoopEvent(std::move(e))); }, std::move(event));
        },
        kReadAheadBytes);
    reader_ = &reader;

    std::expected<void, std::string> result;
    for (;;) {
        auto event = events_->receive_for(std::chrono::milliseconds(0));
        if (!event && event.error() == platform::ReceiveError::Timeout) {
            // Nothing queued: what waits in a batch goes out before the wait.
            if (auto sent = send_batched(); !sent) {
                result = std::unexpected(std::move(sent.error()));
                break;
            }
            event = events_->receive();
        }
        if (!event) {
            // Nothing can arrive any more: the same as the end of input.
            shut_down();
            break;
        }
        auto keep_serving = handle(std::move(*event));
        if (!keep_serving) {
            // A fatal error skips the shutdown sequence.
            result = std::unexpected(std::move(keep_serving.error()));
            break;
        }
        if (!*keep_serving) break;
    }
    if (auto sent = send_batched(); !sent && result) result = std::unexpected(std::move(sent.error()));

    // Late senders (turn threads, operations) now fail instead of queueing
    // for nobody; the reader thread stops when `reader` goes. After a fatal
    // error the operations still running are stopped here, unanswered.
    events_->close();
    skill_tasks_.abort_all();
    state_.queue->install_wakeup(std::nullopt);
    reader_ = nullptr;
    return result;
}

std::expected<bool, std::string> MainLoop::handle(LoopEvent event) {
    using Line = platform::LineReader::Line;
    using End = platform::LineReader::End;
    using Failed = platform::LineReader::Failed;
    if (std::holds_alternative<End>(event)) begin_shutdown();
    // Only a line can be answered from memory; anything else may take a
    // while or write from other threads, so what waits goes out first.
    if (!std::holds_alternative<Line>(event)) {
        VEZ_TRY(send_batched());
    }
    return std::visit(
        Overloaded{
            [&](Line& line) -> std::expected<bool, std::string> {
                state_.request_read_at = line.read_at;
                auto handled = handle_line(std::move(line.bytes));
                state_.request_read_at.reset();
                if (!handled) return std::unexpected(std::move(handled.error()));
                return true;
            },
            [&](End&) -> std::expected<bool, std::string> {
                shut_down();
                return false;
            },
            [&](Failed& failed) -> std::expected<bool, std::string> {
                return std::unexpected(failed.error.to_string());
            },
            [&](protocol::SkillOperationMessage& message) -> std::expected<bool, std::string> {
                VEZ_TRY(handle_skill_operation(std::move(message)));
                return true;
            },
            [&](SkillTaskEnded& ended) -> std::expected<bool, std::string> {
                handle_skill_task_end(std::move(ended));
                return true;
            },
            [&](QueueWakeup&) -> std::expected<bool, std::string> {
                // Only a failed write to the front end ends the loop: the
                // dispatcher blocks the queue on storage failures itself.
                auto dispatched = dispatch_persistent_queue(state_, output_);
                if (!dispatched) return std::unexpected(dispatched.error().to_string());
                return true;
            },
        },
        event);
}

std::expected<void, std::string> MainLoop::handle_line(std::string bytes) {
    reader_->consumed(bytes.size());

    const std::string text = json::is_valid_utf8(bytes) ? std::move(bytes) : json::to_utf8_lossy(bytes);
    const std::string_view trimmed = json::trim_unicode_space(text);
    if (trimmed.empty()) return {};

    auto parsed = protocol::parse_protocol_message(trimmed);
    if (!parsed) {
        // Answered from memory: the diagnostic and the answer wait with the
        // batch, as a request's trace line and answer do.
        batch_output();
        const std::string shown = parsed.error().to_string();
        write_diagnostic_line("[vedidur-eriza-vadir] Error parsing JSONL protocol message: " + shown);
        return write(protocol::make_protocol_response(
            "unknown", std::nullopt,
            protocol::ProtocolError{protocol::error_code::kParseError, "Parse error: " + shown, std::nullopt}));
    }

    auto* request = std::get_if<protocol::ProtocolRequest>(&parsed->payload);
    const MethodEntry* method = request != nullptr ? find_method(request->method) : nullptr;
    if (method != nullptr && method->answered_from_memory) {
        batch_output();
    } else if (auto sent = send_batched(); !sent) {
        return sent;
    }

    // Background skill requests take their own road, but through the same
    // version check as everything else: a front end speaking another
    // version must not be able to start work in the background.
    if (request != nullptr && is_background_skill_request(*request)) {
        if (auto refusal = refuse_unsupported_version(*parsed)) return write(*refusal);
        if (auto refusal = spawn_skill_operation(state_, std::move(*request), skill_operation_sender(), skill_tasks_)) {
            return write(*refusal);
        }
        return {};
    }

    if (auto answer = handle_protocol_message(state_, std::move(*parsed))) return write(*answer);
    return {};
}

std::expected<void, std::string> MainLoop::handle_skill_operation(protocol::SkillOperationMessage message) {
    if (auto* progress = std::get_if<protocol::SkillOperationProgress>(&message)) return write(progress->message);
    return write(finish_skill_operation(state_, std::get<protocol::SkillOperationCompletion>(std::move(message))));
}

void MainLoop::handle_skill_task_end(SkillTaskEnded ended) {
    skill_tasks_.reap(ended.task);
    // Such an operation sent no completion: it stays registered, unanswered.
    if (ended.failure) write_diagnostic_line(std::string(kTaskFailedPrefix) + *ended.failure);
}

std::expected<void, std::string> MainLoop::write(const protocol::ProtocolMessage& message) {
    auto written = write_protocol_message(output_, message);
    if (!written) return std::unexpected(written.error().to_string());
    return {};
}

void MainLoop::batch_output() {
    platform::begin_stderr_batch();
    output_.begin_batch();
}

std::expected<void, std::string> MainLoop::send_batched() {
    // Diagnostics first: a request's trace line is out before its answer.
    platform::end_stderr_batch();
    // A front end that stopped reading can keep a turn's write, which holds
    // the output, blocked for good. The loop waits for the output while the
    // front end may still read it, but cannot see the end of the input while
    // it waits: so it looks now and then whether the reader has met it, and
    // from then on, as once shutdown has begun, waits no longer than for the
    // turn itself. What could not be sent by then is left unsent: nobody
    // reads it.
    for (;;) {
        const auto until =
            shutdown_deadline_ ? *shutdown_deadline_ : std::chrono::steady_clock::now() + kOutputPoll;
        auto sent = output_.end_batch_until(until);
        if (!sent) return std::unexpected(sent.error().to_string());
        if (*sent || shutdown_deadline_) return {};
        if (input_over_.load()) begin_shutdown();
    }
}

void MainLoop::begin_shutdown() {
    if (!shutdown_deadline_) shutdown_deadline_ = std::chrono::steady_clock::now() + options_.drain_deadline;
}

void MainLoop::shut_down() {
    // Each operation is signalled once; the entries stay in the map.
    for (auto& [id, operation] : state_.active_skill_operations) cancel_skill_operation(*operation);
    // No completion is handled from here on: operations not closed before
    // stay unanswered. An install stopped half way removes its own staging.
    skill_tasks_.abort_all();

    state_.shutting_down = true;
    (void)state_.active_turn->cancel(std::nullopt);

    // Execution still running at the deadline is left alone: what it has
    // recorded is found by recovery at the next start.
    using Clock = std::chrono::steady_clock;
    begin_shutdown();
    const Clock::time_point deadline = *shutdown_deadline_;
    for (;;) {
        if (!state_.active_turn->in_flight()) return;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            write_diagnostic_line(std::string(kDeadlineMessage));
            return;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kDrainPoll, deadline - now));
    }
}

}  // namespace server
