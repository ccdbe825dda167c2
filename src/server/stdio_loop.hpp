#pragma once
// The main loop: one thread that owns the server state and drains one event
// queue in arrival order. A reader thread puts standard input's lines on it;
// background skill operations put their progress and completions on it; turn
// threads put queue wake-ups on it. Requests are answered one at a time, in
// the order they arrived. At the end of input the loop shuts down: it
// cancels background work, joins its threads, and waits a bounded time for
// running turn execution to settle.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/channel.hpp"
#include "platform/line_reader.hpp"
#include "protocol/skill_operation.hpp"
#include "server/output.hpp"
#include "server/queue/prompt_queue.hpp"
#include "server/server_state_fwd.hpp"
#include "server/skills/skill_operations.hpp"

namespace server {

// Serves the protocol on standard input and output until end of input.
// Success after the shutdown sequence; an error when standard input cannot be
// read or a response cannot be written.
std::expected<void, std::string> run_main_loop(ServerState& state);

using LoopEvent = std::variant<platform::LineReader::Line, platform::LineReader::End, platform::LineReader::Failed,
                               protocol::SkillOperationMessage, SkillTaskEnded, QueueWakeup>;

struct MainLoopOptions {
    int input_fd = 0;
    ProtocolOutput* output = nullptr;  // standard output when null
    // How long shutdown waits for turn execution in flight to settle.
    std::chrono::milliseconds drain_deadline{3500};
};

class MainLoop {
public:
    // Shutdown polls for the end of execution this often.
    static constexpr std::chrono::milliseconds kDrainPoll{10};
    // A flush that finds the output held by another thread's write looks
    // this often whether the input has ended meanwhile.
    static constexpr std::chrono::milliseconds kOutputPoll{50};
    // How far the reader may read ahead of the lines the loop has handled.
    static constexpr std::size_t kReadAheadBytes = 256 * 1024;

    // Installs the loop's queue wake-up sender in the state; the loop
    // removes it again when it ends.
    explicit MainLoop(ServerState& state, MainLoopOptions options = {});
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // What background skill operations send their messages through. Sends
    // fail once the loop has ended.
    [[nodiscard]] SkillOperationSender skill_operation_sender() const { return SkillOperationSender(events_); }

    // Serves until the end of input (then shuts down) or a fatal error.
    // A loop runs once.
    std::expected<void, std::string> run();

private:
    std::expected<bool, std::string> handle(LoopEvent event);
    std::expected<void, std::string> handle_line(std::string bytes);
    std::expected<void, std::string> handle_skill_operation(protocol::SkillOperationMessage message);
    void handle_skill_task_end(SkillTaskEnded ended);
    std::expected<void, std::string> write(const protocol::ProtocolMessage& message);
    // Lets the answers to requests served from memory wait, to go out
    // together; send_batched() sends them (and the diagnostics with them).
    void batch_output();
    std::expected<void, std::string> send_batched();
    // The end of input (or of every source) sets the one deadline the
    // shutdown sequence keeps, its last writes included.
    void begin_shutdown();
    void shut_down();

    ServerState& state_;
    MainLoopOptions options_;
    ProtocolOutput& output_;
    std::shared_ptr<platform::Channel<LoopEvent>> events_;
    // The background operation threads; the loop joins each one when it
    // reports its end, and every one left at shutdown.
    SkillTaskSet skill_tasks_;
    platform::LineReader* reader_ = nullptr;  // alive while run() is
    std::optional<std::chrono::steady_clock::time_point> shutdown_deadline_;
    // Set by the reader once it has read to the end of the input (or could
    // read no more), before the loop handles that end.
    std::atomic<bool> input_over_{false};
};

}  // namespace server
