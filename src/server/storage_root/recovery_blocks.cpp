/*
 * Turns what start-up recovery found into the block reason that keeps the queue stopped, with a
 * message a person can act on. One entry point folds every launch check it is given into a single
 * message; the other walks the rebuilt queue and reports one prompt. The helpers above them only
 * build text, and both paths end in reason(). Nothing is stored between calls, and the one outside
 * read is the turn_events callback, made only for an interrupted turn.
 */
#include "server/storage_root/recovery_blocks.hpp"

#include <ctime>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "server/turn/unknown_tool_outcome_scan.hpp"

namespace server {

namespace {

// Starts with a space and ends with a full stop, so it closes the sentence it is appended to. Text
// added after it has to begin with a space and a new sentence.
constexpr std::string_view kRestartToResume = " and restart the agent to let queued work resume.";

// Milliseconds are cut, not rounded: 1999 gives 1970-01-01 00:00:01 UTC.
std::string utc_time(std::uint64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm parts{};
    // gmtime_r returns null when the year does not fit its field; the raw number is then shown,
    // since the parts would hold no usable date.
    if (::gmtime_r(&seconds, &parts) == nullptr) return std::to_string(unix_ms) + " ms";
    // A four-digit year needs 23 characters and the terminator. strftime returns 0 when the text
    // does not fit, which would give an empty string.
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, length);
}

// At most this many pids are listed; the rest are counted.
constexpr std::size_t kListedPids = 10;

// Twelve pids give "pids", the first ten separated by commas, then " and 2 more". An empty list
// gives just the word "pid".
std::string pid_list(const std::vector<pid_t>& pids) {
    std::string text = pids.size() > 1 ? "pids" : "pid";
    for (std::size_t i = 0; i < pids.size() && i < kListedPids; ++i) {
        text += (i == 0 ? " " : ", ") + std::to_string(pids[i]);
    }
    if (pids.size() > kListedPids) text += " and " + std::to_string(pids.size() - kListedPids) + " more";
    return text;
}

std::string describe(const session::LaunchCheck& check) {
    const session::UnendedLaunch& launch = check.launch;
    std::string text = "`" + launch.command + "` of turn " + launch.turn_id;
    // This verdict reads launch.identity without a test, so a check that carries it must have an
    // identity. The text below handles the launches that have none.
    if (check.verdict == session::LaunchVerdict::MayBeRunning) {
        return text + " is still running as process group " + std::to_string(launch.identity->process_group) + " (" +
               pid_list(check.live) + ")";
    }
    // Started without a recorded identity: the processes that could be it.
    text += ", started " + utc_time(launch.recorded_at_ms) + " without a recorded process identity, may still be running: ";
    // An empty folder means the search could not be narrowed to a place, so the wording widens to
    // all processes of the user. Otherwise the folder is named, and and_below tells whether its
    // subfolders count too.
    if (check.scope.folder.empty()) {
        text += "processes of this user started since then are running";
    } else {
        text += "processes started since then work in " + check.scope.folder;
        if (check.scope.and_below) text += " or below it";
    }
    return text + " (" + pid_list(check.live) + ")";
}

std::string describe(const UnknownOutcomeCall& call) {
    // The case with both names missing comes first, so each later test for one empty field can
    // rely on the other being present.
    if (call.tool_name.empty() && call.call_id.empty()) return "a tool operation the journal does not name";
    if (call.call_id.empty()) return "a `" + call.tool_name + "` call";
    if (call.tool_name.empty()) return "call " + call.call_id;
    return "`" + call.tool_name + "` call " + call.call_id;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<UnknownOutcomeCall>& calls) {
    std::string text;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The separator is chosen before the item is added: with three calls, i = 1 gets ", " and
        // i = 2, the last, gets " and ". With two calls, i = 1 is already the last.
        if (i > 0) text += i + 1 == calls.size() ? " and " : ", ";
        text += describe(calls[i]);
    }
    return text;
}

// What follows the removal of a prompt whose turn was interrupted. A
// continuation of that turn is refused while the journal leaves the
// outcome of one of its calls unknown, so the message promises one only
// when the same scan finds none; otherwise the way on is a new turn, after
// the user has looked at what those calls may have done.
std::string after_interrupted_turn(const session::RebuiltPrompt& prompt, const std::string& turn_id,
                                   const TurnEventsReader& turn_events) {
    auto events = turn_events(prompt.record.session_id, turn_id);
    if (!events) {
        platform::log::warn("could not read an interrupted turn again session_id={} turn_id={} error={}",
                            prompt.record.session_id, turn_id, events.error().to_string());
        // Without the events it is unknown whether the turn can be continued, so the message
        // promises neither a continuation nor names any call. The removal advice holds in both
        // cases.
        return "Remove it with queue/remove" + std::string(kRestartToResume);
    }
    const std::vector<UnknownOutcomeCall> unknown = unknown_tool_outcomes(*events);
    if (unknown.empty()) {
        return "Remove it with queue/remove (that turn can then be continued)" + std::string(kRestartToResume);
    }
    const bool one = unknown.size() == 1;
    return std::string(one ? "The outcome of " : "The outcomes of ") + listed(unknown) + (one ? " is" : " are") +
           " unknown, so that turn cannot be continued. Remove the prompt with queue/remove" +
           std::string(kRestartToResume) + " Then check the workspace for what " +
           (one ? "that operation" : "those operations") + " may have done, and start a new turn.";
}

// Copies the two views into owned strings and moves the message, so the result does not depend on
// the caller's text.
QueueBlockReason reason(std::string_view kind, std::string_view state, std::string message) {
    return QueueBlockReason(std::string(kind), std::string(state), std::move(message));
}

}  // namespace

// Descriptions are joined with "; " because each may contain commas of its own, in the pid list or
// before the start time.
QueueBlockReason interrupted_execution_reason(std::span<const session::LaunchCheck> running) {
    std::string message = "The previous agent process stopped before execution cleanup could be verified: ";
    for (std::size_t i = 0; i < running.size(); ++i) message += (i == 0 ? "" : "; ") + describe(running[i]);
    message +=
        ". Stop those processes and restart the agent. Pending prompts are preserved; inspect the workspace "
        "processes before restarting the queue.";
    return reason("interrupted_execution", kUnknownCleanup, std::move(message));
}

// Returns at the first blocked prompt, so later blocked ones go unmentioned until that one is gone
// and the queue is examined again.
std::optional<QueueBlockReason> recovery_required_reason(std::span<const session::RebuiltPrompt> queue,
                                                         const TurnEventsReader& turn_events) {
    using session::PromptRecoveryState;
    for (const session::RebuiltPrompt& prompt : queue) {
        // The flag decides, not the state. hold_prompts_interrupted_after_work raises it for
        // interrupted turns not proven free of side effects, so it has to run before this for
        // those prompts to be reported.
        if (!prompt.record.recovery_blocked) continue;
        const std::string& queue_id = prompt.record.queue_id;
        // A prompt can be held without having a turn id, so a missing one becomes empty text
        // instead of being dereferenced.
        const std::string turn_id = prompt.record.request.turn_id.value_or(std::string());
        std::string message;
        // The state only selects the wording; the kind and state of the returned reason are the
        // same for each case.
        switch (prompt.state) {
            case PromptRecoveryState::SteeringPending:
                message = "A pending steering action needs review before queued execution can resume.";
                break;
            case PromptRecoveryState::StartUnconfirmed:
                message = "The queued prompt " + queue_id +
                          " was being started when the previous agent process stopped, so it may or may not have "
                          "started. Remove it with queue/remove" +
                          std::string(kRestartToResume);
                break;
            case PromptRecoveryState::TurnInterrupted:
                message = "The queued prompt " + queue_id + " ran as turn " + turn_id +
                          ", which was interrupted after its tools began work, so it is not run again on its own. " +
                          after_interrupted_turn(prompt, turn_id, turn_events);
                break;
            case PromptRecoveryState::Waiting:
                message = "The queued prompt " + queue_id + " needs review. Remove it with queue/remove" +
                          std::string(kRestartToResume);
                break;
        }
        return reason("recovery_required", kPendingReconciliation, std::move(message));
    }
    return std::nullopt;
}

}  // namespace server
