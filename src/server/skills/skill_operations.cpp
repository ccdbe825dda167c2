/*
 * Turns a background skill request into work on its own thread and the work's end into a protocol
 * response. spawn_skill_operation checks the request, registers an operation and hands the work to
 * SkillTaskSet::spawn, whose thread runs run_skill_operation. That thread is given no ServerState:
 * it owns its inputs and answers over a channel, with progress first and one completion last.
 * finish_skill_operation takes that completion and updates the registers in ServerState. The
 * register, the task set and the thread all reach the same operation state, which is how a
 * cancellation gets to running work. A thread's end is reported separately, and reap then joins
 * it.
 */
#include "server/skills/skill_operations.hpp"

#include <exception>
#include <expected>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "protocol/error_codes.hpp"
#include "protocol/skill_params.hpp"
#include "server/server_state.hpp"
#include "server/skills/skill_github_methods.hpp"
#include "server/skills/skill_methods.hpp"
#include "skills/github_install.hpp"
#include "skills/github_repository.hpp"

namespace server {

namespace {

using protocol::ProtocolError;
namespace error_code = protocol::error_code;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_operation_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (const char c : id) {
        // Explicit ranges keep the answer independent of the locale, and bytes outside ASCII match
        // none of them.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == ':' || c == '_';
        if (!plain) return false;
    }
    return true;
}

json::Value operation_data(const std::string& operation_id) {
    return json::Value(json::Object{{"operation_id", json::Value(operation_id)}});
}

// The members of the two background params records that the checks share.
struct BackgroundView {
    // The pointers borrow from the params record, so a view must not outlive the variant it was
    // made from.
    const protocol::GitHubSkillSourceParams* source = nullptr;
    bool user_initiated = false;
    const std::optional<std::string>* operation_id = nullptr;
    // Null unless the request is an install; spawn_skill_operation tests this pointer instead of
    // comparing the method name again.
    const protocol::SkillInstallParams* install = nullptr;
};

// One generic visitor serves both record types because they share member names; only the install
// record also fills the last pointer.
BackgroundView view_of(const protocol::BackgroundSkillParams& params) {
    return std::visit(
        [](const auto& p) {
            BackgroundView view{&p.source, p.user_initiated, &p.operation_id, nullptr};
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, protocol::SkillInstallParams>) view.install = &p;
            return view;
        },
        params);
}

// The work's JSON value, or its error's text.
template <class T, class E, class ValueOf>
std::expected<json::Value, std::string> work_outcome(const std::expected<T, E>& done, ValueOf value_of) {
    // value_of runs only on success, so the converters passed in never see a failed result.
    if (!done) return std::unexpected(done.error().display());
    return value_of(*done);
}

// The message of a cancelled operation's answer; an install's follows the
// pattern of the other two.
std::string_view cancelled_message(std::string_view operation) {
    if (operation == "skills/install") return "Skill installation was cancelled";
    if (operation == "skills/discover") return "Skill pack discovery was cancelled";
    // Every method other than the two above ends here, matching the last branch of
    // run_skill_operation, which treats such a method as an inspection.
    return "Skill inspection was cancelled";
}

}  // namespace

// ---------------------------------------------------------------- task set

SkillTaskSet::SkillTaskSet(platform::Sender<SkillTaskEnded> ended) : ended_(std::move(ended)) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads must be
// joined before the map goes.
SkillTaskSet::~SkillTaskSet() { abort_all(); }

// If the thread cannot be created, std::system_error leaves this method with nothing added to the
// set; spawn_skill_operation relies on that to undo its registration. The thread may report its
// end before the entry below exists, so reap has to be called from the thread that calls spawn,
// after spawn has returned.
void SkillTaskSet::spawn(std::shared_ptr<SkillOperation> operation, std::function<void()> body) {
    const std::uint64_t id = next_task_++;
    // The thread holds its own copy of the sender and its own body, so it never reads members of
    // the set.
    std::thread thread([ended = ended_, id, body = std::move(body)] {
        std::optional<std::string> failure;
        // An exception leaving a thread function would terminate the process, so it is caught here
        // and travels as text in the end report.
        try {
            body();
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

void SkillTaskSet::reap(std::uint64_t task) {
    const auto found = tasks_.find(task);
    // An end report can still be queued after abort_all has emptied the map; its id is then
    // unknown and is ignored.
    if (found == tasks_.end()) return;
    // The end report is the last thing the thread sends, so this join waits only for the thread to
    // unwind.
    if (found->second.thread.joinable()) found->second.thread.join();
    tasks_.erase(found);
}

void SkillTaskSet::abort_all() {
    // Every operation is asked first, so they all wind down side by side.
    for (auto& [id, task] : tasks_) cancel_skill_operation(*task.operation);
    for (auto& [id, task] : tasks_) {
        if (task.thread.joinable()) task.thread.join();
    }
    // Cleared only after the joins, since erasing an entry whose thread is still joinable would
    // terminate the process.
    tasks_.clear();
}

// ---------------------------------------------------------------- requests

bool is_background_skill_request(const protocol::ProtocolRequest& request) {
    const std::string_view method = request.method;
    if (method != "skills/discover" && method != "skills/inspect" && method != "skills/install") return false;
    const json::Object* params = request.params.if_object();
    return params != nullptr && params->contains("operation_id");
}

// The order of the checks decides which error a request with several problems gets. Registration
// comes after all of them, so a refusal up to that point has nothing to undo.
std::optional<protocol::ProtocolMessage> spawn_skill_operation(ServerState& state, protocol::ProtocolRequest request,
                                                               const SkillOperationSender& sender,
                                                               SkillTaskSet& tasks) {
    // Reads request.id by reference at each call, so the request must keep its id to the end; the
    // work below therefore gets copies of the request's strings.
    const auto refuse = [&](std::int32_t code, std::string message, std::optional<json::Value> data) {
        return protocol::make_protocol_response(request.id, std::nullopt,
                                                ProtocolError{code, std::move(message), std::move(data)});
    };

    auto params = protocol::read_background_skill_params(request.method, request.params);
    if (!params) return refuse(error_code::kInvalidParams, std::move(params.error()), std::nullopt);
    const BackgroundView view = view_of(*params);

    // Without an id of its own the operation takes the request's: a request "r1" runs as operation
    // "r1". The borrowed id must pass the same check, so a request id containing a space is
    // refused.
    std::string operation_id = view.operation_id->value_or(request.id);
    if (!is_valid_operation_id(operation_id)) {
        return refuse(error_code::kInvalidParams, "Invalid skills operation_id", std::nullopt);
    }
    // Looking in the finished history as well stops an id from being used again while its earlier
    // end is still remembered.
    if (state.active_skill_operations.contains(operation_id) ||
        find_finished_skill_operation(state, operation_id) != nullptr) {
        return refuse(error_code::kInvalidRequest, "Duplicate skills operation_id", operation_data(operation_id));
    }
    // Tested after the duplicate check, so a repeated id is reported as a duplicate even when the
    // register is full.
    if (state.active_skill_operations.size() >= kMaxActiveSkillOperations) {
        return refuse(error_code::kTooManyOperations, "Too many active GitHub skill operations",
                      json::Value(json::Object{
                          {"max_active_operations", json::Value(static_cast<std::uint64_t>(kMaxActiveSkillOperations))},
                          {"operation_id", json::Value(operation_id)}}));
    }
    // run_skill_operation passes the installer a fixed true on the strength of this check, so it
    // must stay ahead of the spawn.
    if (!view.user_initiated) {
        return refuse(error_code::kMethodNotFound, "User-originated skill operation is required",
                      operation_data(operation_id));
    }
    auto source = validate_source(*view.source);
    if (!source) return refuse(error_code::kInvalidParams, source.error().display(), operation_data(operation_id));

    // Filled for an install alone; run_skill_operation chooses the install branch by the presence
    // of these roots, not by the method name.
    std::optional<skills::SkillRoots> roots;
    if (view.install != nullptr) {
        auto resolved = resolve_skill_directories(state);
        if (!resolved)
            return refuse(error_code::kInvalidParams, std::move(resolved.error()), operation_data(operation_id));
        roots = std::move(*resolved);
    }
    // Made before anything is registered, so a failure is answered directly and no thread is
    // started for it.
    auto client = state.github_client();
    if (!client) return refuse(error_code::kInternalError, client.error().display(), operation_data(operation_id));

    // Shared between the register and the task set, while the work below carries the operation's
    // state handle. Cancelling through either owner therefore acts on the state the thread is
    // using.
    auto operation = std::make_shared<SkillOperation>();
    SkillOperationRequest work{
        .operation_id = operation_id,
        .operation = request.method,
        .request_id = request.id,
        .client = std::move(*client),
        .source = std::move(*source),
        .install_roots = std::move(roots),
        .scope = view.install != nullptr ? view.install->scope : records::SkillManagementScope::Global,
        .channel = sender,
        .state = operation->state,
    };
    // Registered before the thread starts, so the entry exists for as long as the work runs; the
    // catch below removes it when no thread could be had.
    state.active_skill_operations.emplace(operation_id, operation);
    try {
        // The closure owns the request, and std::function requires it to be copyable, so each
        // member of SkillOperationRequest must be too.
        tasks.spawn(operation, [work = std::move(work)] { run_skill_operation(work); });
    } catch (const std::system_error& e) {
        // No thread to run it: the operation never started.
        state.active_skill_operations.erase(operation_id);
        return refuse(error_code::kInternalError, e.what(), operation_data(operation_id));
    }
    // No answer yet: the response is built by finish_skill_operation once the completion arrives.
    return std::nullopt;
}

// ---------------------------------------------------------------- the operation

protocol::ProtocolMessage make_skill_operation_progress(std::string_view operation_id, std::string_view operation,
                                                        std::string_view state, std::string_view phase) {
    return protocol::make_notification(
        "skills/operation_progress", json::Value(json::Object{{"operation", json::Value(std::string(operation))},
                                                              {"operation_id", json::Value(std::string(operation_id))},
                                                              {"phase", json::Value(std::string(phase))},
                                                              {"state", json::Value(std::string(state))}}));
}

void run_skill_operation(const SkillOperationRequest& request) {
    // The result of the send is dropped on purpose: a progress line that cannot be delivered does
    // not stop the work.
    const auto progress = [&](std::string_view operation, std::string_view state, std::string_view phase) {
        (void)request.channel.send(protocol::SkillOperationProgress{
            make_skill_operation_progress(request.operation_id, operation, state, phase)});
    };
    progress(request.operation, "started", "fetching");

    skills::SkillOperationState& state = *request.state;
    std::expected<json::Value, std::string> work;
    if (request.install_roots) {
        // The request handler has refused requests not made by the user.
        work = work_outcome(skills::install_github_skill(
                                *request.install_roots, request.source, state, request.scope, true, request.client,
                                [&](std::string_view phase) { progress("skills/install", "running", phase); }),
                            [](const records::InstallResult& installed) { return json::to_value(installed); });
    } else if (request.operation == "skills/discover") {
        work = work_outcome(skills::discover_repository_skills_or_cancel(state, request.client, request.source),
                            skills::discovery_result_value);
    } else {
        work = work_outcome(skills::fetch_skill_candidate_or_cancel(state, request.client, request.source),
                            build_skill_inspect_result);
    }

    // A cancellation requested in the meantime wins over whatever the work
    // produced; an install that promoted has already set its own end.
    skills::finish_operation(state, work.has_value());
    // Read once, after finish_operation has made the last move, so both comparisons below judge
    // the same value.
    const std::uint8_t value = state.value();
    // Failed stands unless one of the two cases below applies. If the work returned an error but a
    // cancellation was requested, the outcome is Cancelled and the error's text is not sent.
    skills::SkillOperationStatus outcome = skills::SkillOperationStatus::Failed;
    if (value == skills::SkillOperationState::kCancelRequested) {
        outcome = skills::SkillOperationStatus::Cancelled;
    } else if (value == skills::SkillOperationState::kCompleted && work) {
        outcome = skills::SkillOperationStatus::Completed;
    }

    std::variant<json::Value, ProtocolError> response;
    const auto data = [&](std::string_view end) {
        return json::Value(json::Object{{"operation_id", json::Value(request.operation_id)},
                                        {"state", json::Value(std::string(end))}});
    };
    switch (outcome) {
        case skills::SkillOperationStatus::Completed:
            response = json::Value(json::Object{{"operation_id", json::Value(request.operation_id)},
                                                {"result", std::move(*work)},
                                                {"state", json::Value("completed")}});
            break;
        case skills::SkillOperationStatus::Cancelled:
            response =
                ProtocolError{error_code::kInternalError,
                              std::string(cancelled_message(request.operation)),
                              data("cancelled")};
            break;
        default:
            response =
                ProtocolError{error_code::kInternalError,
                              work ? std::string("Skill operation failed") : std::move(work.error()), data("failed")};
            break;
    }
    (void)request.channel.send(protocol::SkillOperationCompletion{
        request.request_id, request.operation_id, std::move(response), static_cast<std::uint8_t>(outcome)});
}

protocol::ProtocolMessage finish_skill_operation(ServerState& state, protocol::SkillOperationCompletion completion) {
    // Leaving the active map frees a place under the limit, while the finished history goes on
    // refusing the id as a duplicate. Both steps need the operation id, so they precede the moves
    // out of the completion.
    state.active_skill_operations.erase(completion.operation_id);
    remember_finished_skill_operation(state, completion.operation_id, completion.end_flag);

    if (auto* result = std::get_if<json::Value>(&completion.outcome)) {
        return protocol::make_protocol_response(std::move(completion.request_id), std::move(*result), std::nullopt);
    }
    auto& error = std::get<protocol::ProtocolError>(completion.outcome);
    // Both errors built by run_skill_operation already carry data with their own state, which this
    // leaves alone.
    if (!error.data) {
        error.data = json::Value(
            json::Object{{"operation_id", json::Value(completion.operation_id)}, {"state", json::Value("failed")}});
    }
    return protocol::make_protocol_response(std::move(completion.request_id), std::nullopt, std::move(error));
}

}  // namespace server
