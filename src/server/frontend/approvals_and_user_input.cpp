/*
 * Lets a running turn block on a user's approval or answer while another request delivers it. A
 * handler's expect call parks a one-shot pair: the sender goes into the shared ReplySlots, the
 * receiver into the handler's own map. The later request call picks that receiver up, or parks a
 * new pair, and waits; the respond methods take the sender by turn id and call id and complete the
 * wait. Destroying a handler removes the slots whose wait never came.
 */
#include "server/frontend/approvals_and_user_input.hpp"

#include <algorithm>

#include "protocol/error_codes.hpp"
#include "server/server_state.hpp"
#include "session/event_kinds.hpp"

namespace server {

namespace {

// The reply slot parked for this key ahead of the wait, else a new one.
template <class T>
platform::OneShotReceiver<T> parked_or_park(platform::Guarded<std::map<CallKey, platform::OneShotReceiver<T>>>& parked,
                                            ReplySlots<T>& pending, const CallKey& key) {
    // Finding and erasing happen under one lock, so a parked receiver is handed out once.
    auto early = parked.with([&](std::map<CallKey, platform::OneShotReceiver<T>>& map) {
        std::optional<platform::OneShotReceiver<T>> out;
        if (auto it = map.find(key); it != map.end()) {
            out.emplace(std::move(it->second));
            map.erase(it);
        }
        return out;
    });
    // Parking again here would replace the slot and lose an answer sent between the expect call
    // and this wait.
    if (early) return std::move(*early);
    return pending.park(key);
}

template <class T>
void park_early(platform::Guarded<std::map<CallKey, platform::OneShotReceiver<T>>>& parked, ReplySlots<T>& pending,
                CallKey key) {
    // The key is copied here because the map below still needs it. Parking finishes before the
    // map's lock is taken, so the two locks are not nested on this path.
    auto receiver = pending.park(key);
    parked.with([&](std::map<CallKey, platform::OneShotReceiver<T>>& map) {
        map.insert_or_assign(std::move(key), std::move(receiver));
    });
}

// Removes the reply slots of requests parked early whose wait never took
// them: nobody will ever wait on them again.
template <class T>
void forget_parked(platform::Guarded<std::map<CallKey, platform::OneShotReceiver<T>>>& parked, ReplySlots<T>& pending) {
    parked.with([&](std::map<CallKey, platform::OneShotReceiver<T>>& map) {
        // A slot that was already answered is no longer in pending; take then finds nothing, which
        // is fine.
        for (const auto& [key, receiver] : map) (void)pending.take(key);
        map.clear();
    });
}

json::Value acknowledged(const std::string& turn_id, const std::string& call_id) {
    return json::Value(json::Object{{"call_id", call_id}, {"status", "acknowledged"}, {"turn_id", turn_id}});
}

// Only the word itself approves, in any mix of capital and small letters.
// Lowering ASCII is enough here: no other character lowers to one of its
// letters.
bool approves(std::string_view decision) {
    // The sizes are compared first, which also keeps std::equal from reading past the word.
    // "Approve" matches once its A is lowered; "approved" has 8 letters against 7 and does not.
    constexpr std::string_view word = "approve";
    return decision.size() == word.size() &&
           std::equal(decision.begin(), decision.end(), word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

IpcApprovalHandler::~IpcApprovalHandler() { forget_parked(parked_, *pending_); }

void IpcApprovalHandler::expect_approval(const agent::ApprovalRequest& request) {
    // With everything allowed, request_approval returns without waiting, so a slot parked here
    // would have no reader.
    if (!allow_all_) park_early(parked_, *pending_, CallKey{request.turn_id, request.call_id});
}

agent::ApprovalDecision IpcApprovalHandler::request_approval(const agent::ApprovalRequest& request,
                                                             std::stop_token cancellation) {
    if (allow_all_) return agent::ApprovalDecision::Approved;
    CallKey key{request.turn_id, request.call_id};
    auto receiver = parked_or_park(parked_, *pending_, key);
    auto reply = receiver.receive(cancellation);
    // Tested even when a reply came, so cancellation wins over an approval that arrived at the
    // same moment.
    if (cancellation.stop_requested()) {
        // A late answer must find nothing to answer.
        (void)pending_->take(key);
        return agent::ApprovalDecision::NotApproved;
    }
    // The slot carries "rejected", not "approved": "approve" is sent as false and gives Approved,
    // any other word as true. No reply at all, from a dropped sender, counts as a rejection.
    const bool rejected = !reply || *reply;
    return rejected ? agent::ApprovalDecision::NotApproved : agent::ApprovalDecision::Approved;
}

void IpcUserInputHandler::journal(std::string_view kind, const std::string& turn_id, json::Value payload) const {
    // Without both a store and a session there is no journal to write to, and the question goes on
    // unrecorded.
    if (!store_ || !session_id_) return;
    // Best effort: a question must not fail because the journal did.
    (void)store_->append_routine_event(*session_id_, kind, turn_id, std::move(payload));
}

IpcUserInputHandler::~IpcUserInputHandler() { forget_parked(parked_, *pending_); }

void IpcUserInputHandler::expect_user_input(const agent::UserInputRequest& request) {
    park_early(parked_, *pending_, CallKey{request.turn_id, request.call_id});
}

std::expected<std::string, std::string> IpcUserInputHandler::request_user_input(const agent::UserInputRequest& request,
                                                                                 std::stop_token /*cancellation*/) {
    // The slot is secured before the question is journalled, so an answer has somewhere to go by
    // the time the record exists.
    auto receiver = parked_or_park(parked_, *pending_, CallKey{request.turn_id, request.call_id});
    json::Array options;
    for (const std::string& option : request.options) options.emplace_back(option);
    journal(session::user_input_event::kQuestion, request.turn_id,
            json::Value(json::Object{{"call_id", request.call_id},
                                     {"options", json::Value(std::move(options))},
                                     {"question", request.question}}));
    auto answer = receiver.receive();
    // The journal then keeps a question with no answer event after it.
    if (!answer) return std::unexpected(std::string(kUserInputCancelled));
    // The payload gets a copy, since the answer itself is moved out to the caller below.
    journal(session::user_input_event::kAnswer, request.turn_id,
            json::Value(json::Object{{"answer", *answer}, {"call_id", request.call_id}}));
    return std::move(*answer);
}

MethodOutcome handle_approval_respond(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                      const protocol::ApprovalRespondParams& p) {
    // Taking the slot makes an answer count once: a second response for the same key finds nothing
    // and is refused as invalid.
    auto sender = state.pending_approvals->take(CallKey{p.turn_id, p.call_id});
    if (!sender) {
        return invalid_params("No pending approval found for turn '" + p.turn_id + "' and call '" + p.call_id + "'");
    }
    // A wait that stopped listening is fine: the answer simply goes nowhere.
    (void)sender->send(!approves(p.decision));
    // Confirms that the decision found its request, and reads the same for a rejection as for an
    // approval.
    return acknowledged(p.turn_id, p.call_id);
}

MethodOutcome handle_user_input_respond(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                        const protocol::UserInputRespondParams& p) {
    // Works as for approvals, but the text is passed on unchanged, with no check of its content.
    auto sender = state.pending_user_inputs->take(CallKey{p.turn_id, p.call_id});
    if (!sender) return invalid_params("No pending user question matches this answer");
    (void)sender->send(p.answer);
    return acknowledged(p.turn_id, p.call_id);
}

}  // namespace server
