#pragma once
// The running turn's questions to the user. For every turn it starts, the
// server hands the runtime one approval handler and one user-input handler.
// A waiting request parks a one-shot reply sender under (turn id, call id);
// "approval/respond" and "user/input/respond" take it out by the same key
// and complete the wait. Nothing here is persisted: after a restart every
// pending request is gone with the turn that asked.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/handlers.hpp"
#include "platform/guarded.hpp"
#include "protocol/session_params.hpp"
#include "server/method_outcome.hpp"
#include "server/frontend/reply_slots.hpp"
#include "server/server_state_fwd.hpp"
#include "session/store.hpp"

namespace server {

class IpcApprovalHandler final : public agent::ApprovalHandler {
public:
    // `allow_all`: the turn's access mode is "allow_all_actions".
    IpcApprovalHandler(std::shared_ptr<ReplySlots<bool>> pending, bool allow_all)
        : pending_(std::move(pending)), allow_all_(allow_all) {}
    // Slots parked for a request whose wait never came (the turn was
    // cancelled in between) are removed, so a late answer finds nothing.
    ~IpcApprovalHandler() override;
    IpcApprovalHandler(const IpcApprovalHandler&) = delete;
    IpcApprovalHandler& operator=(const IpcApprovalHandler&) = delete;

    [[nodiscard]] bool requires_approval() const override { return !allow_all_; }
    // Parks the reply slot at once: the front end may answer as soon as it
    // sees the request, before request_approval starts waiting.
    void expect_approval(const agent::ApprovalRequest& request) override;
    // Approved only by the user's explicit approval. A replaced or dropped
    // request and a cancelled turn (whose entry is then removed) are not.
    agent::ApprovalDecision request_approval(const agent::ApprovalRequest& request,
                                             std::stop_token cancellation) override;

private:
    std::shared_ptr<ReplySlots<bool>> pending_;
    bool allow_all_;
    // Reply slots parked ahead of their wait.
    platform::Guarded<std::map<CallKey, platform::OneShotReceiver<bool>>> parked_;
};

class IpcUserInputHandler final : public agent::UserInputHandler {
public:
    IpcUserInputHandler(std::optional<std::string> session_id,
                        std::shared_ptr<ReplySlots<std::string>> pending,
                        std::shared_ptr<session::SessionStore> store)
        : session_id_(std::move(session_id)), pending_(std::move(pending)), store_(std::move(store)) {}
    ~IpcUserInputHandler() override;
    IpcUserInputHandler(const IpcUserInputHandler&) = delete;
    IpcUserInputHandler& operator=(const IpcUserInputHandler&) = delete;

    void expect_user_input(const agent::UserInputRequest& request) override;
    // Waits for the answer only: a question ends unanswered when the turn's
    // end removes it (or a later question of the same call replaces it),
    // not on the cancellation signal itself.
    std::expected<std::string, std::string> request_user_input(const agent::UserInputRequest& request,
                                                               std::stop_token cancellation) override;

private:
    void journal(std::string_view kind, const std::string& turn_id, json::Value payload) const;

    std::optional<std::string> session_id_;
    std::shared_ptr<ReplySlots<std::string>> pending_;
    std::shared_ptr<session::SessionStore> store_;
    platform::Guarded<std::map<CallKey, platform::OneShotReceiver<std::string>>> parked_;
};

inline constexpr std::string_view kUserInputCancelled = "User input was cancelled";

MethodOutcome handle_approval_respond(ServerState& state, protocol::ProtocolRequest& request,
                                      const protocol::ApprovalRespondParams& params);
MethodOutcome handle_user_input_respond(ServerState& state, protocol::ProtocolRequest& request,
                                        const protocol::UserInputRespondParams& params);

}  // namespace server
