/*
 * Runs skill operations on their own threads and turns a finished one into its response. A thread
 * sends its task number through a channel as its last act, and the owner of the set passes that
 * number to reap, which joins the thread. Completed operations take a separate path through
 * finish_skill_operation, which moves them from the active map to the history.
 */
#include "server/skill_operations.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "server/dispatcher.hpp"

namespace server {

// ---------------------------------------------------------------- task set

SkillTaskSet::SkillTaskSet(platform::Sender<SkillTaskEnded> ended) : ended_(std::move(ended)) {}

// The threads must be joined before tasks_ is destroyed, because destroying a joinable std::thread
// terminates the process.
SkillTaskSet::~SkillTaskSet() { abort_all(); }

void SkillTaskSet::spawn(std::shared_ptr<SkillOperation> operation, std::function<void(std::stop_token)> body) {
    const std::uint64_t id = next_task_++;
    // The lambda owns copies of all it uses and never touches the set, so tasks_ needs no lock.
    std::thread thread([ended = ended_, id, body = std::move(body), stop = operation->cancellation.get_token()] {
        std::optional<std::string> failure;
        try {
            // An exception that left the thread function would terminate the process, so it
            // travels as text in the end message instead.
            body(stop);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        // Nobody listens once the loop has ended; the set joins us anyway.
        (void)ended.send(SkillTaskEnded{id, std::move(failure)});
    });
    tasks_.emplace(id, Task{std::move(operation), std::move(thread)});
}

// An unknown number is ignored, so reaping a task twice, or after abort_all, does nothing. The
// join is short when the task has already reported, since sending is the thread's last step.
void SkillTaskSet::reap(std::uint64_t task) {
    const auto found = tasks_.find(task);
    if (found == tasks_.end()) return;
    if (found->second.thread.joinable()) found->second.thread.join();
    tasks_.erase(found);
}

void SkillTaskSet::abort_all() {
    // Every operation is asked first, so they all wind down side by side.
    for (auto& [id, task] : tasks_) cancel_skill_operation(*task.operation);
    for (auto& [id, task] : tasks_) {
        if (task.thread.joinable()) task.thread.join();
    }
    tasks_.clear();
}

// ---------------------------------------------------------------- requests

bool is_background_skill_request(const protocol::ProtocolRequest& request) {
    // The method name alone does not decide: the same three methods without an "operation_id" key
    // are not background requests.
    const std::string_view method = request.method;
    if (method != "skills/discover" && method != "skills/inspect" && method != "skills/install") return false;
    const json::Object* params = request.params.if_object();
    return params != nullptr && params->contains("operation_id");
}

std::optional<protocol::ProtocolMessage> spawn_skill_operation(ServerState& /*state*/, protocol::ProtocolRequest request,
                                                               const SkillOperationSender& /*sender*/,
                                                               SkillTaskSet& /*tasks*/) {
    return answer_unknown_method(request);
}

protocol::ProtocolMessage finish_skill_operation(ServerState& state, protocol::SkillOperationCompletion completion) {
    state.active_skill_operations.erase(completion.operation_id);
    remember_finished_skill_operation(state, completion.operation_id, completion.end_flag);

    if (auto* result = std::get_if<json::Value>(&completion.outcome)) {
        return protocol::make_protocol_response(std::move(completion.request_id), std::move(*result), std::nullopt);
    }
    auto& error = std::get<protocol::ProtocolError>(completion.outcome);
    // Data that the operation set itself is kept. The operation id can still be read here because
    // only the request id is moved out, and that happens last.
    if (!error.data) {
        error.data = json::Value(
            json::Object{{"operation_id", json::Value(completion.operation_id)}, {"state", json::Value("failed")}});
    }
    return protocol::make_protocol_response(std::move(completion.request_id), std::nullopt, std::move(error));
}

}  // namespace server
