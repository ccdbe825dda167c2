#pragma once
// What a turn asks of the front end while it runs: the user's approval of a
// mutating tool call, and the user's answer to an ask_user question. The
// request handler supplies both; a turn without a handler never asks.
//
// Both waits are long (a person answers) and must end at once when the turn
// is cancelled, so each takes the turn's stop token.

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace agent {

struct ApprovalRequest {
    std::string turn_id;
    std::string call_id;
    std::string tool_name;
    // The arguments exactly as the call will execute them (parsed once), or
    // null when they are not JSON.
    json::Value arguments;
};

// Two outcomes, never a bare bool whose meaning a reader must guess.
enum class ApprovalDecision { Approved, NotApproved };

class ApprovalHandler {
public:
    virtual ~ApprovalHandler() = default;
    // Whether mutating calls must wait for the user at all (the access mode).
    [[nodiscard]] virtual bool requires_approval() const = 0;
    // Called before the front end hears of the request, so that an answer
    // sent the moment it does cannot arrive before anyone waits for it.
    virtual void expect_approval(const ApprovalRequest& /*request*/) {}
    // Waits for the user's decision. A stop request ends the wait with
    // NotApproved; the caller tells cancellation apart by its stop token.
    virtual ApprovalDecision request_approval(const ApprovalRequest& request, std::stop_token cancellation) = 0;
};

struct UserInputRequest {
    std::string turn_id;
    std::string call_id;
    std::string question;
    std::vector<std::string> options;
};

class UserInputHandler {
public:
    virtual ~UserInputHandler() = default;
    // Called before the front end hears of the question (see expect_approval).
    virtual void expect_user_input(const UserInputRequest& /*request*/) {}
    // The user's answer, or an error text (no front end, the wait was
    // cancelled, the question was dropped).
    virtual std::expected<std::string, std::string> request_user_input(const UserInputRequest& request,
                                                                       std::stop_token cancellation) = 0;
};

}  // namespace agent
