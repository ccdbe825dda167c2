// The QA budget methods as the front end sees them: whole responses with
// their codes, messages and data, before and after `initialize` opened a
// budget.
#include <gtest/gtest.h>

#include <string>

#include "qa_budget/qa_budget.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

// Returns the serialised answer, so the tests compare the text a front end would receive. The id
// is always "q", which the expected lines below rely on.
std::string call(server::ServerState& state, std::string method, std::string params = "null") {
    testing::internal::CaptureStderr();
    auto answer = server::handle_request(state, protocol::ProtocolRequest{"q", std::move(method), *json::parse_value(params)});
    const std::string trace = testing::internal::GetCapturedStderr();
    // Checked on each call, so every test here also proves that refusals are traced like
    // successes.
    EXPECT_NE(trace.find("[IPC] response q"), std::string::npos) << trace;
    return answer->serialize();
}

// Both arguments are pasted in as they are: the scope must need no JSON escaping, and `authorized`
// is a bare literal such as true or false. The baseline of 3731068 input tokens lies below the
// maximum of 4000000, with 268932 to spare.
std::string enable_params(std::string_view scope, std::string_view authorized = "true") {
    return R"({"scope_id":")" + std::string(scope) +
           R"(","max_requests":5,"max_output_tokens_per_request":1024,"max_estimated_input_tokens_per_request":5000,)"
           R"("max_reported_input_tokens":4000000,"baseline_reported_input_tokens":3731068,)"
           R"("baseline_cached_input_tokens":2687533,"baseline_output_tokens":195161,"prior_unresolved_requests":0,)"
           R"("operator_authorized":)" +
           std::string(authorized) + "}";
}

// An empty `kind` leaves out the data field altogether. The message is inserted without escaping,
// so it must hold no quotes or backslashes. For example, code -32603 with message m and no kind
// ends in "error":{"code":-32603,"message":"m"}}.
std::string error_line(int code, std::string_view message, std::string_view kind = {}) {
    std::string data = kind.empty() ? "" : R"(,"data":{"kind":")" + std::string(kind) + R"("})";
    return R"({"version":"0.1","id":"q","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + '"' + data + "}}";
}

TEST(QaBudgetMethods, BeforeInitializeOnlyStatusAnswersAndBadParamsComeFirst) {
    server::ServerState state;
    EXPECT_EQ(call(state, "qa_budget/status"), R"({"version":"0.1","id":"q","result":{"enabled":false,"initialized":false}})");
    const std::string no_budget = "QA budget controls require initialized durable session storage";
    // These three requests have complete params, so the only thing left to refuse them is the
    // budget that was not opened. That is an internal error, not a fault in the params.
    EXPECT_EQ(call(state, "qa_budget/enable", enable_params("s")), error_line(-32603, no_budget));
    EXPECT_EQ(call(state, "qa_budget/disable", R"({"operator_authorized":true})"), error_line(-32603, no_budget));
    EXPECT_EQ(call(state, "qa_budget/reset_unused", R"({"scope_id":"s","operator_authorized":true})"),
              error_line(-32603, no_budget));

    // No budget is open here either, yet the answer is about the params, so they are parsed before
    // the budget is looked at. Several fields are missing, and the message names just one of them,
    // `max_requests`.
    EXPECT_EQ(call(state, "qa_budget/enable", R"({"scope_id":"s"})"),
              error_line(-32602, "Invalid QA budget activation parameters: missing field `max_requests`"));
    EXPECT_EQ(call(state, "qa_budget/disable", "{}"),
              error_line(-32602, "Invalid QA budget disable parameters: missing field `operator_authorized`"));
    EXPECT_EQ(call(state, "qa_budget/reset_unused", R"({"scope_id":"s"})"),
              error_line(-32602, "Invalid QA budget reset parameters: missing field `operator_authorized`"));
}

TEST(QaBudgetMethods, ChangesAnswerTheFreshStatusAndRefusalsTheirKind) {
    test_support::TempDir dir;
    server::ServerState state;
    // Opened directly, without an initialize request. The folder is declared before the state, so
    // it is destroyed after it and still exists while the budget is being closed.
    state.qa_budget = qa_budget::QaBudget::open(dir.path());

    // The params parse, so this refusal comes from the budget itself. It shares the code -32602
    // with a parse error, and only the kind in the data tells the two apart.
    EXPECT_EQ(call(state, "qa_budget/enable", enable_params("s", "false")),
              error_line(-32602, "QA budget activation requires explicit operator authorization",
                         "qa_budget_activation_rejected"));
    // The token counts start from the baselines that were sent (3731068 input, 2687533 cached,
    // 195161 output), while the requests counted start at 0. The status also shows that the
    // unauthorised attempt before it left no scope behind.
    EXPECT_EQ(call(state, "qa_budget/enable", enable_params("run 1")),
              R"({"version":"0.1","id":"q","result":{"authoritative":true,)"
              R"("cached_input_tokens_included_in_reported_input":2687533,"consistency":"controller_owned",)"
              R"("enabled":true,"in_flight_requests":0,"max_output_tokens_per_request":1024,)"
              R"("max_reported_input_tokens":4000000,"max_requests":5,"observation":"controller_owned",)"
              R"("output_tokens":195161,"pre_request_input_estimates_are_not_provider_usage":true,)"
              R"("reported_input_tokens":3731068,"requests_counted":0,"scope_id":"run 1","status_state":"enabled",)"
              R"("unresolved_requests":0}})");
    // Refused because the scope is still enabled; the same request succeeds further down, after
    // the disable. The order of these calls is therefore part of the test.
    EXPECT_EQ(call(state, "qa_budget/reset_unused", R"({"scope_id":"run 1","operator_authorized":true})"),
              error_line(-32602, "active QA scopes cannot be reset", "qa_budget_reset_rejected"));
    EXPECT_EQ(call(state, "qa_budget/disable", R"({"operator_authorized":false})"),
              error_line(-32602, "disabling QA mode requires explicit operator authorization",
                         "qa_budget_disable_rejected"));

    // Giving up the scope also changes how the status is obtained: from "controller_owned" while
    // it was enabled to "unlocked_disk_snapshot" now.
    const std::string disabled = call(state, "qa_budget/disable", R"({"operator_authorized":true})");
    EXPECT_NE(disabled.find(R"("enabled":false)"), std::string::npos) << disabled;
    EXPECT_NE(disabled.find(R"("status_state":"disabled","unresolved_requests":0}})"), std::string::npos) << disabled;
    EXPECT_NE(disabled.find(R"("observation":"unlocked_disk_snapshot")"), std::string::npos) << disabled;
    const std::string reset = call(state, "qa_budget/reset_unused", R"({"scope_id":"run 1","operator_authorized":true})");
    EXPECT_NE(reset.find(R"("result":{"authoritative":false)"), std::string::npos) << reset;
    // Nothing happens between the two calls, so equal texts show that a change answers with the
    // status as it stands after the change, not before it.
    EXPECT_EQ(call(state, "qa_budget/status"), reset);
}

// A later initialize that moves to another storage root but keeps the QA
// folder keeps the scope this process controls.
TEST(QaBudgetMethods, MovingTheStorageRootKeepsControlOfTheActiveScope) {
    test_support::TempDir dir;
    server::ServerState state;
    // Only the storage root varies with the argument. The QA folder is named separately and is the
    // same in both requests, which is the condition for keeping the scope.
    const auto init = [&](std::string_view root) {
        return R"({"client_name":"fe","client_version":"1","storage_root":")" + (dir.path() / root).string() +
               R"(","qa_budget_storage_root":")" + (dir.path() / "qa").string() + R"("})";
    };
    ASSERT_NE(call(state, "initialize", init("a")).find(R"("result")"), std::string::npos);
    ASSERT_NE(call(state, "qa_budget/enable", enable_params("s")).find(R"("result")"), std::string::npos);
    // Nothing is queued and no turn runs, so the move to another root is allowed. The status below
    // must still say "controller_owned", the observation of an enabled scope, and name the same
    // scope as before.
    ASSERT_NE(call(state, "initialize", init("b")).find(R"("result")"), std::string::npos);
    const std::string status = call(state, "qa_budget/status");
    EXPECT_NE(status.find(R"("observation":"controller_owned")"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("scope_id":"s")"), std::string::npos) << status;
}

TEST(QaBudgetMethods, AnUnavailableLedgerIsAnInternalErrorOfStatus) {
    test_support::TempDir dir;
    // Written before the budget is opened, so the bad ledger is there from the start. Opening
    // still yields a budget: status answers that the ledger is unavailable, not that storage was
    // never initialised.
    test_support::write_bytes(dir.path() / qa_budget::kLedgerFileName, "not json");
    server::ServerState state;
    state.qa_budget = qa_budget::QaBudget::open(dir.path());
    EXPECT_EQ(call(state, "qa_budget/status"),
              error_line(-32603, "QA ledger status is unknown because the ledger is unavailable",
                         "qa_budget_ledger_unavailable"));
    // The same broken ledger gives another kind here, that of a refused activation. The message
    // goes on with the cause of the parse failure, so only its fixed beginning is compared.
    const std::string refused = call(state, "qa_budget/enable", enable_params("s"));
    EXPECT_NE(refused.find(R"("message":"QA ledger is unavailable: invalid QA ledger: )"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("data":{"kind":"qa_budget_activation_rejected"})"), std::string::npos) << refused;
}

}  // namespace
