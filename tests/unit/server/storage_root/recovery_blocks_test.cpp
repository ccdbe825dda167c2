// What the user is told about a queued prompt whose turn was interrupted
// after its tools began work: only what will then work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/storage_root/recovery_blocks.hpp"
#include "support/json_fixtures.hpp"

namespace {

using test_support::session_event;
using Events = std::vector<records::SessionEvent>;

// The id joins turn and call as "t2:tool:" plus `call`, so started("c1", "run_command") records
// "t2:tool:c1" and the expected message speaks of call c1. The arguments go into the JSON
// unescaped, so they must hold no quote or backslash.
records::SessionEvent started(std::string call, std::string tool) {
    return session_event("tool_invocation_started", "t2",
                         R"({"tool_invocation_id":"t2:tool:)" + call + R"(","tool_name":")" + tool + R"("})");
}

// The id has to be built just as in started(), because it is what pairs an end with its start. An
// end carries no tool name, so a message that names the tool takes it from the start record.
records::SessionEvent finished(std::string call, std::string status) {
    return session_event("tool_invocation_finished", "t2",
                         R"({"tool_invocation_id":"t2:tool:)" + call + R"(","status":")" + status + R"("})");
}

// The queue id and turn id reappear in the message text, while the session id and turn id are what
// the journal callback is asked for. The prompt is marked as held from the outset, so the cases
// below differ in their journal alone.
session::RebuiltPrompt interrupted_prompt() {
    session::RebuiltPrompt prompt;
    prompt.state = session::PromptRecoveryState::TurnInterrupted;
    prompt.record.queue_id = "queue-1";
    prompt.record.session_id = "s1";
    prompt.record.request.turn_id = "t2";
    prompt.record.recovery_blocked = true;
    return prompt;
}

// The ids are those of interrupted_prompt(). The closing space joins this sentence to the text of
// each case, so `after` starts without one.
constexpr std::string_view kInterrupted =
    "The queued prompt queue-1 ran as turn t2, which was interrupted after its tools began work, so it is not run "
    "again on its own. ";

// A call's outcome counts as unknown when its start has no end, when it ended "cancelled", or when
// its clean-up state is "unknown" even though an end follows. One such call is enough to withdraw
// the offer to continue the turn.
TEST(RecoveryRequiredReason, AnInterruptedTurnPromisesAContinuationOnlyWhenNoOutcomeIsUnknown) {
    struct Case {
        std::string_view name;
        session::StoreResult<Events> journal;
        std::string after;  // the message after kInterrupted
    };
    // Worded for a single operation. The case with two calls spells out its own text, since "that
    // operation" becomes "those operations" there.
    const std::string new_turn =
        "Remove the prompt with queue/remove and restart the agent to let queued work resume. Then check the "
        "workspace for what that operation may have done, and start a new turn.";
    const std::vector<Case> cases = {
        {"a write that finished",
         Events{started("c1", "write_file"), finished("c1", "succeeded")},
         "Remove it with queue/remove (that turn can then be continued) and restart the agent to let queued work "
         "resume."},
        {"a command cut off while it ran",
         Events{started("c1", "run_command")},
         "The outcome of `run_command` call c1 is unknown, so that turn cannot be continued. " + new_turn},
        {"a command whose clean-up was not verified, named by its start",
         Events{started("c3", "run_command"),
                session_event("command_cleanup", "t2", R"({"call_id":"c3","state":"unknown"})"),
                finished("c3", "failed")},
         "The outcome of `run_command` call c3 is unknown, so that turn cannot be continued. " + new_turn},
        // Where the journal gives only part of a call, that part.
        {"a clean-up record of a call whose start is not journaled",
         Events{session_event("command_cleanup", "t2", R"({"call_id":"c9","state":"unknown"})")},
         "The outcome of call c9 is unknown, so that turn cannot be continued. " + new_turn},
        {"a start whose invocation names no call",
         Events{session_event("tool_invocation_started", "t2",
                              R"({"tool_invocation_id":"x","tool_name":"write_file"})")},
         "The outcome of a `write_file` call is unknown, so that turn cannot be continued. " + new_turn},
        {"a lost telemetry record",
         Events{session_event("telemetry_persistence_gap", "t2")},
         "The outcome of a tool operation the journal does not name is unknown, so that turn cannot be continued. " +
             new_turn},
        {"two calls, in journal order",
         Events{started("c2", "edit_file"), started("c1", "run_command"), finished("c2", "cancelled")},
         "The outcomes of `edit_file` call c2 and `run_command` call c1 are unknown, so that turn cannot be "
         "continued. Remove the prompt with queue/remove and restart the agent to let queued work resume. Then check "
         "the workspace for what those operations may have done, and start a new turn."},
        // Nothing is promised that the journal cannot back.
        {"a journal that cannot be read",
         std::unexpected(session::SessionStoreError::io_text("disk gone")),
         "Remove it with queue/remove and restart the agent to let queued work resume."},
    };
    for (const Case& c : cases) {
        const std::vector<session::RebuiltPrompt> queue = {interrupted_prompt()};
        // Records each request for a journal as session/turn, so the test can check both how often
        // the callback ran and with which ids.
        std::vector<std::string> asked;
        const auto reason = server::recovery_required_reason(
            queue, [&](std::string_view session_id, std::string_view turn_id) {
                asked.push_back(std::string(session_id) + "/" + std::string(turn_id));
                // For the last case this is an error. A reason must still come back then, without
                // the promise that the turn can be continued.
                return c.journal;
            });
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(reason) << c.name;
        EXPECT_EQ(reason->kind, "recovery_required") << c.name;
        EXPECT_EQ(reason->message, std::string(kInterrupted) + c.after) << c.name;
        // Comparing the whole list proves a single request per prompt: a second read of the same
        // journal would add a second "s1/t2".
        EXPECT_EQ(asked, std::vector<std::string>{"s1/t2"}) << c.name;
    }
}

}  // namespace
