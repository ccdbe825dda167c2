/*
 * Reads one turn's events several times to list the tool calls whose effect on the workspace
 * cannot be accounted for. Preparatory passes gather the evidence that excuses a call: error texts
 * showing an early stop, and verified command clean-ups matched by a reported error. The main loop
 * then pairs starts with finishes by invocation id and tests unsettled finishes against that
 * evidence, after which mutating starts without a finish are added. Findings are sorted by place,
 * completed with a tool name where a start supplies one, and stripped of repeats.
 */
#include "server/turn/unknown_tool_outcome_scan.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "session/event_kinds.hpp"
#include "session/telemetry.hpp"
#include "tools/registry.hpp"

namespace server {

namespace {

using CallTool = std::pair<std::string, std::string>;

// The error text of an observation's content, when it has one.
const std::string* observation_error(const json::Value& observation) {
    // The returned pointer refers into the observation, so it lives no longer than the events do.
    const json::Value* content = observation.find("content");
    return content != nullptr ? content->find_string("error") : nullptr;
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

// Shared by edit_file and apply_edits and matched as prefixes, since the path or detail that
// follows varies. A match removes the failed call from the findings, so an entry belongs here only
// if the tool reports it strictly before writing.
constexpr std::array<std::string_view, 10> kEditStoppedBeforeActing = {
    "Execution failed: Target file not found: ",
    "Execution failed: Binary files are not supported for text editing: ",
    "Execution failed: Invalid UTF-8 encoding in file: ",
    "Execution failed: Target path is outside workspace root: ",
    "Execution failed: Missing required expected_hash for existing file: ",
    "Execution failed: Version conflict for ",
    "Execution failed: Target pattern not found in ",
    "Execution failed: Ambiguous target pattern in ",
    "Execution failed: Overlapping or conflicting edit replacements in ",
    "Execution failed: Invalid edit parameters for ",
};

// Whether the tool's error shows it stopped before touching anything.
bool stopped_before_acting(std::string_view tool, std::string_view error) {
    if (tool == "write_file") {
        // Both ends are compared because the file name quoted between them varies.
        if (error.starts_with("Execution failed: Missing expected_hash for overwriting existing file '") &&
            error.ends_with("Use edit_file for localized modifications, or provide expected_hash for intentional "
                            "complete replacement.")) {
            return true;
        }
        // A version conflict must also carry both hash fragments; the opening words alone excuse
        // nothing.
        return error.starts_with("Execution failed: Version conflict for '") &&
               error.find(": expected hash ") != std::string_view::npos &&
               error.find(", current hash ") != std::string_view::npos;
    }
    if (tool == "edit_file" || tool == "apply_edits") return starts_with_any(error, kEditStoppedBeforeActing);
    if (tool == "run_command") {
        // No process came into being, so there was nothing to cause effects. A command that ran
        // and then failed does not match this text and stays unexcused.
        return error.starts_with("Process failed (exit code: None): Failed to spawn process '");
    }
    // Failures of other tools are not excused, whatever their text says.
    return false;
}

// The arrays of a "tool_exchange" payload, when both are present.
struct Exchange {
    // Both pointers borrow from the event's payload and are valid only while the scanned events
    // exist.
    const json::Array* calls = nullptr;
    const json::Array* observations = nullptr;
};

// Another kind of event, or a payload lacking either array, gives nullopt. Callers skip such an
// event, so a malformed exchange cannot excuse a call.
std::optional<Exchange> exchange_of(const records::SessionEvent& event) {
    if (event.event_kind != session::conversation_event::kToolExchange) return std::nullopt;
    const json::Value* calls = event.payload.find("assistant_calls");
    const json::Value* observations = event.payload.find("observations");
    if (calls == nullptr || observations == nullptr || !calls->is_array() || !observations->is_array()) {
        return std::nullopt;
    }
    return Exchange{&calls->as_array(), &observations->as_array()};
}

// Id and name must sit on the same call. An observation that claims another tool than the
// assistant called therefore proves nothing.
bool has_call(const Exchange& exchange, std::string_view id, std::string_view name) {
    for (const json::Value& call : *exchange.calls) {
        const std::string* call_id = call.find_string("id");
        const std::string* call_name = call.find_string("name");
        if (call_id != nullptr && call_name != nullptr && *call_id == id && *call_name == name) return true;
    }
    return false;
}

// Pass 1: failures proven to have stopped before any effect.
std::set<CallTool> harmless_failures(std::span<const records::SessionEvent> events) {
    std::set<CallTool> out;
    for (const records::SessionEvent& event : events) {
        auto exchange = exchange_of(event);
        if (!exchange) continue;
        for (const json::Value& observation : *exchange->observations) {
            if (!observation.member_is_true("is_error")) continue;
            const std::string* call_id = observation.find_string("call_id");
            const std::string* tool = observation.find_string("tool_name");
            const std::string* error = observation_error(observation);
            if (call_id == nullptr || tool == nullptr || error == nullptr) continue;
            if (has_call(*exchange, *call_id, *tool) && stopped_before_acting(*tool, *error)) {
                // Keyed by call id and tool name; the main loop looks the pair up with the tool
                // named by the start, so all three records must agree.
                out.emplace(*call_id, *tool);
            }
        }
    }
    return out;
}

// Pass 2: commands whose stop was verified, by call id.
std::map<std::string, std::string> verified_command_stops(std::span<const records::SessionEvent> events) {
    std::map<std::string, std::string> out;
    for (const records::SessionEvent& event : events) {
        if (event.event_kind != session::turn_event::kCommandCleanup) continue;
        const std::string* state = event.payload.find_string("state");
        const std::string* cause = event.payload.find_string("cause");
        const std::string* call_id = event.payload.find_string("call_id");
        if (state == nullptr || *state != "verified" || cause == nullptr || call_id == nullptr) continue;
        // The stored values use the wording of a finish's status, because the main loop compares
        // them with it: cause "timeout" becomes "timed_out". Other causes are left out, and a
        // later verified clean-up of the same call replaces an earlier one.
        if (*cause == "cancelled") {
            out[*call_id] = "cancelled";
        } else if (*cause == "timeout") {
            out[*call_id] = "timed_out";
        }
    }
    return out;
}

// Pass 3: stopped commands that also reported their stop as an error.
std::set<CallTool> verified_stopped_commands(std::span<const records::SessionEvent> events,
                                             const std::map<std::string, std::string>& stops) {
    // Despite the alias, these pairs hold the call id and the stop status, such as {"c7",
    // "timed_out"}, not a tool name.
    std::set<CallTool> out;
    for (const records::SessionEvent& event : events) {
        auto exchange = exchange_of(event);
        if (!exchange) continue;
        for (const json::Value& observation : *exchange->observations) {
            const std::string* call_id = observation.find_string("call_id");
            if (call_id == nullptr) continue;
            auto stop = stops.find(*call_id);
            if (stop == stops.end()) continue;
            // The first assistant call of that id decides.
            const json::Value* first = nullptr;
            for (const json::Value& call : *exchange->calls) {
                const std::string* id = call.find_string("id");
                if (id != nullptr && *id == *call_id) {
                    first = &call;
                    break;
                }
            }
            const std::string* first_name = first != nullptr ? first->find_string("name") : nullptr;
            // If the first call with this id names another tool, a later run_command under the
            // same id does not count.
            if (first_name == nullptr || *first_name != "run_command") continue;
            const std::string* tool = observation.find_string("tool_name");
            // The clean-up record alone is not enough: the observation must itself be an error of
            // run_command and carry an error text.
            if (tool != nullptr && *tool == "run_command" && observation.member_is_true("is_error") &&
                observation_error(observation) != nullptr) {
                out.emplace(*call_id, stop->second);
            }
        }
    }
    return out;
}

// The call id of an invocation: the text after its last ":tool:".
std::optional<std::string> call_id_of(std::string_view invocation_id) {
    // For "turn-1:tool:c7" the marker is found at 6 and has 6 characters, so the result starts at
    // 12 and is "c7".
    constexpr std::string_view kMarker = ":tool:";
    const std::size_t at = invocation_id.rfind(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(invocation_id.substr(at + kMarker.size()));
}

// What a start record leaves for judging its finish. The defaults lean towards reporting: a call
// counts as mutating unless something shows otherwise.
struct Started {
    std::optional<std::string> tool;
    bool mutating = true;
    std::size_t at = 0;  // its place among the turn's events
};

// Evidence is taken in order: ask_user never mutates, then the class journaled with the call
// decides, then the registry's entry for the tool. A class other than "ReadOnly" counts as
// mutating, and so does a call about which neither source says anything.
bool is_mutating(const tools::ToolRegistry& registry, const json::Value& payload, const std::string* tool) {
    if (tool != nullptr && *tool == "ask_user") return false;
    if (const std::string* execution_class = payload.find_string("execution_class")) {
        return *execution_class != "ReadOnly";
    }
    if (tool != nullptr) {
        if (tools::ToolHandle known = registry.get(*tool)) return known->is_mutating();
    }
    return true;
}

// A finish with one of these needs no further evidence. "failed", "cancelled" and "timed_out" are
// absent on purpose of the checks below, which decide them case by case.
constexpr std::array<std::string_view, 4> kSettledStatuses = {"denied", "skipped", "succeeded", "not_started"};

// The call an invocation id names, with the tool its start gave.
UnknownOutcomeCall call_of(std::string_view invocation_id, const std::optional<std::string>& tool) {
    // Missing parts become empty strings, which the name completion at the end of the scan tests
    // for.
    return UnknownOutcomeCall{tool.value_or(std::string()), call_id_of(invocation_id).value_or(std::string())};
}

}  // namespace

// This must name each kind that the passes and the main loop test. If the scan learns a new kind
// and this list does not, a reader may drop those events and the scan would miss them.
bool read_by_unknown_outcome_scan(std::string_view kind) {
    return kind == session::turn_event::kCommandCleanup || kind == session::kTelemetryPersistenceGap ||
           kind == session::kToolInvocationStarted || kind == session::kToolInvocationFinished ||
           kind == session::conversation_event::kToolExchange;
}

std::vector<UnknownOutcomeCall> unknown_tool_outcomes(std::span<const records::SessionEvent> events) {
    // The evidence is gathered over the whole span first, so an observation or clean-up journaled
    // after a finish still counts for it.
    const std::set<CallTool> harmless = harmless_failures(events);
    const std::set<CallTool> stopped = verified_stopped_commands(events, verified_command_stops(events));
    // Holds the built-in tools only; a call to another tool is taken as mutating unless its start
    // journals a "ReadOnly" class.
    const tools::ToolRegistry registry = tools::ToolRegistry::with_builtin_tools();

    // Each finding with its place: that of its call's start, else that of
    // the record that shows it.
    std::vector<std::pair<std::size_t, UnknownOutcomeCall>> found;
    std::map<std::string, Started> started;
    std::set<std::string> finished;
    for (std::size_t at = 0; at < events.size(); ++at) {
        const std::string_view kind = events[at].event_kind;
        const json::Value& payload = events[at].payload;
        if (kind == session::turn_event::kCommandCleanup) {
            const std::string* state = payload.find_string("state");
            // Only a verified clean-up is passed over. A missing state is reported like an
            // unverified one, whatever the call's finish says.
            if (state != nullptr && *state == "verified") continue;
            const std::string* call_id = payload.find_string("call_id");
            found.emplace_back(at, UnknownOutcomeCall{{}, call_id != nullptr ? *call_id : std::string()});
        } else if (kind == session::kTelemetryPersistenceGap) {
            // Nothing identifies the lost record, so the finding stays empty in both parts, and
            // several gaps collapse into one entry.
            found.emplace_back(at, UnknownOutcomeCall{});
        } else if (kind == session::kToolInvocationStarted) {
            const std::string* id = payload.find_string("tool_invocation_id");
            if (id == nullptr) continue;
            const std::string* tool = payload.find_string("tool_name");
            started[*id] = Started{tool != nullptr ? std::optional<std::string>(*tool) : std::nullopt,
                                   is_mutating(registry, payload, tool), at};
        } else if (kind == session::kToolInvocationFinished) {
            const std::string* id = payload.find_string("tool_invocation_id");
            if (id == nullptr) continue;
            finished.insert(*id);
            const std::string* status = payload.find_string("status");
            if (status == nullptr) continue;
            if (std::find(kSettledStatuses.begin(), kSettledStatuses.end(), *status) != kSettledStatuses.end()) {
                continue;
            }
            auto known = started.find(*id);
            // Without an earlier start neither the tool nor its class is known, so the finish is
            // reported at its own place.
            if (known == started.end()) {
                found.emplace_back(at, call_of(*id, std::nullopt));
                continue;
            }
            const Started& start = known->second;
            if (!start.mutating) continue;
            const std::optional<std::string> call_id = call_id_of(*id);
            if (call_id && start.tool) {
                // For example, edit_file call "c7" ends "failed" and its observation says
                // "Execution failed: Target pattern not found in a.txt": the pair {"c7",
                // "edit_file"} is in the set and the call is dropped.
                if (*status == "failed" && harmless.contains({*call_id, *start.tool})) continue;
                // The finish must repeat the verified cause. A stop verified as "cancelled" does
                // not excuse a finish that says "timed_out".
                if (*start.tool == "run_command" && stopped.contains({*call_id, *status})) continue;
            }
            found.emplace_back(start.at, call_of(*id, start.tool));
        }
    }
    // A mutating call that never finished may have done part of its work, so it is reported at its
    // start.
    for (const auto& [id, start] : started) {
        if (start.mutating && !finished.contains(id)) found.emplace_back(start.at, call_of(id, start.tool));
    }
    // Findings were added as their evidence appeared, and the unfinished starts in id order, so
    // the journal's order has to be restored here.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<UnknownOutcomeCall> out;
    for (auto& finding : found) {
        UnknownOutcomeCall& call = finding.second;
        // A clean-up record names the call only; its start names the tool.
        if (call.tool_name.empty() && !call.call_id.empty()) {
            for (const auto& [id, start] : started) {
                if (start.tool && call_id_of(id) == call.call_id) call.tool_name = *start.tool;
            }
        }
        // Comparison has to follow the name completion. With a run_command start at 2, an
        // unverified clean-up at 5 and a "cancelled" finish at 9, the findings are {"run_command",
        // "c7"} at 2 and {"", "c7"} at 5; once the second has its name they are equal and one
        // remains.
        if (std::find(out.begin(), out.end(), call) == out.end()) out.push_back(std::move(call));
    }
    return out;
}

bool has_unknown_tool_outcome(std::span<const records::SessionEvent> events) {
    return !unknown_tool_outcomes(events).empty();
}

}  // namespace server
