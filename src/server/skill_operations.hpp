#pragma once
// Background skill operations: which requests run in the background, the
// threads they run on, and the response that ends an operation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/channel.hpp"
#include "protocol/message.hpp"
#include "protocol/skill_operation.hpp"
#include "server/server_state.hpp"

namespace server {

using SkillOperationSender = platform::Sender<protocol::SkillOperationMessage>;

// The end of one operation thread, as the main loop learns it.
struct SkillTaskEnded {
    std::uint64_t task = 0;
    std::optional<std::string> failure;  // set when the thread ended by an exception
};

// The main loop's operation threads. Each thread reports its own end
// through the loop's queue and the loop then joins it; none is detached.
// Dropping the set cancels and joins whatever still runs.
class SkillTaskSet {
public:
    explicit SkillTaskSet(platform::Sender<SkillTaskEnded> ended);
    ~SkillTaskSet();
    SkillTaskSet(const SkillTaskSet&) = delete;
    SkillTaskSet& operator=(const SkillTaskSet&) = delete;

    // Runs `body` on a new thread with the operation's stop token.
    void spawn(std::shared_ptr<SkillOperation> operation, std::function<void(std::stop_token)> body);
    // Joins a thread that has reported its end.
    void reap(std::uint64_t task);
    // Cancels the operation of every thread still in the set (network work
    // is abandoned at once) and joins them all.
    void abort_all();
    [[nodiscard]] bool empty() const { return tasks_.empty(); }

private:
    struct Task {
        std::shared_ptr<SkillOperation> operation;
        std::thread thread;
    };
    platform::Sender<SkillTaskEnded> ended_;
    std::map<std::uint64_t, Task> tasks_;
    std::uint64_t next_task_ = 0;
};

// "skills/discover", "skills/inspect" or "skills/install" whose params are an
// object holding the key "operation_id" (whatever its value, null included).
bool is_background_skill_request(const protocol::ProtocolRequest& request);

// Starts a background operation in `tasks` and returns the line to write
// at once, if any. The operations themselves are not built yet, so every
// such request is answered as an unknown method is.
std::optional<protocol::ProtocolMessage> spawn_skill_operation(ServerState& state, protocol::ProtocolRequest request,
                                                               const SkillOperationSender& sender, SkillTaskSet& tasks);

// Closes the books on a finished operation (out of the active map, into the
// finished history) and builds its response. An error without data gets
// {"operation_id": …, "state": "failed"} as its data.
protocol::ProtocolMessage finish_skill_operation(ServerState& state, protocol::SkillOperationCompletion completion);

}  // namespace server
