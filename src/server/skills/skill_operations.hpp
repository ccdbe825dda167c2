#pragma once
// Background skill operations: which requests run in the background, how
// one is accepted and started on its own thread, what that thread does and
// sends to the main loop, and the response that ends an operation.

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
#include "records/skill_records.hpp"
#include "server/server_state_fwd.hpp"
#include "skills/github.hpp"
#include "skills/identity.hpp"
#include "skills/operation_state.hpp"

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

    // Runs `body` on a new thread; cancelling `operation` is how it is asked to stop.
    void spawn(std::shared_ptr<SkillOperation> operation, std::function<void()> body);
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

// Checks a background request, registers its operation under its id and
// starts it in `tasks`: nothing to answer now. A refused request gets its
// answer at once and leaves no trace in the registers.
std::optional<protocol::ProtocolMessage> spawn_skill_operation(ServerState& state, protocol::ProtocolRequest request,
                                                               const SkillOperationSender& sender, SkillTaskSet& tasks);

// Everything an operation thread needs; the thread owns it.
struct SkillOperationRequest {
    std::string operation_id;
    std::string operation;  // the request's method
    std::string request_id;
    skills::GitHubClient client;
    skills::GitHubSkillSource source;
    std::optional<skills::SkillRoots> install_roots;  // present exactly for an install
    records::SkillManagementScope scope = records::SkillManagementScope::Global;
    SkillOperationSender channel;
    skills::SkillOperationHandle state;
};

// The body of an operation thread: the progress lines, the work, the state
// byte's last move and the one completion message. `stop` abandons network
// work at once.
void run_skill_operation(const SkillOperationRequest& request);

// {"version":"0.1","event":"skills/operation_progress","data":{"operation",
// "operation_id","phase","state"}}
protocol::ProtocolMessage make_skill_operation_progress(std::string_view operation_id, std::string_view operation,
                                                        std::string_view state, std::string_view phase);

// Closes the books on a finished operation (out of the active map, into the
// finished history) and builds its response. An error without data gets
// {"operation_id": …, "state": "failed"} as its data.
protocol::ProtocolMessage finish_skill_operation(ServerState& state, protocol::SkillOperationCompletion completion);

}  // namespace server
