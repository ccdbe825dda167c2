#include "session/audit.hpp"

#include <algorithm>
#include <array>

#include "json/utf8.hpp"
#include "platform/try.hpp"
#include "session/telemetry.hpp"
#include "session/event_kinds.hpp"
#include "session/queue_records.hpp"

namespace session {
namespace {

// Payload members count only with the expected JSON type; anything else is
// treated as absent, and the verdict rules decide what absence means.

bool text_member_is(const json::Value& payload, std::string_view key, std::string_view expected) {
    const std::string* text = payload.find_string(key);
    return text != nullptr && *text == expected;
}

// Tools that only read, or only ask the user: a run of one cannot have
// changed anything, finished or not.
constexpr std::array<std::string_view, 5> kSideEffectFreeTools = {"read_file", "read_files", "list_files",
                                                                  "search_text", "ask_user"};

// Tools that record their intent just before their first change to the
// workspace, after every check of the call. One that ended "not_started"
// (refused by those checks, or by the intent's own failure) in a turn that
// recorded no intent changed nothing: an intent would have come first.
constexpr std::array<std::string_view, 3> kIntentBeforeWriteTools = {"write_file", "edit_file", "apply_edits"};

// Statuses after which the tool either never acted or acted and reported
// back; any other status leaves a possible side effect unaccounted for.
constexpr std::array<std::string_view, 4> kSafeFinishStatuses = {"denied", "skipped", "succeeded",
                                                                 "cancelled_before_execution"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool is_side_effect_free(const json::Value& payload) {
    const std::string* tool = payload.find_string("tool_name");
    if (tool == nullptr || !one_of(kSideEffectFreeTools, *tool)) return false;
    const json::Value* execution_class = payload.find("execution_class");
    // A declared class other than the text "ReadOnly" (null included) is
    // not trusted to be harmless.
    return execution_class == nullptr || text_member_is(payload, "execution_class", "ReadOnly");
}

bool is_tracking_version_one(const json::Value& payload) {
    const json::Value* version = payload.find("tool_execution_tracking_version");
    return version != nullptr && version->kind() == json::Kind::U64 && version->as_u64() == 1;
}

}  // namespace

bool ExecutionAudit::reads(std::string_view kind) {
    // The turn lifecycle, the queue's claims, tool invocations, clean-ups,
    // telemetry gaps, launches and intents of mutating tools. Listing a
    // kind apply() ignores costs little; leaving out one it reads would
    // change the verdict at start-up.
    static constexpr std::array<std::string_view, 18> kRead = {
        turn_event::kStarted,          turn_event::kStartRejected,   turn_event::kCompleted,
        turn_event::kFailed,           turn_event::kCancelled,       turn_event::kInterrupted,
        turn_event::kCommandCleanup,   queue_event::kStarted,        queue_event::kClaimed,
        queue_event::kDispatchUnknown, kTelemetryPersistenceGap,     kToolInvocationStarted,
        kToolInvocationFinished,       launch_event::kIntended,      launch_event::kLaunched,
        launch_event::kEnded,          launch_event::kResolved,      mutation_event::kIntended,
    };
    return one_of(kRead, kind);
}

bool ExecutionAudit::reads_member(std::string_view key) {
    static constexpr std::array<std::string_view, 9> kRead = {
        "tool_execution_tracking_version", "state",  "cleanup_state", "tool_invocation_id", "tool_name",
        "execution_class",                 "launch_id", "gated",      "status",
    };
    return one_of(kRead, key);
}

void ExecutionAudit::replay(std::string_view session_id, std::span<const records::SessionEvent> events) {
    Turn* turn = nullptr;
    const std::string* turn_id = nullptr;
    for (const records::SessionEvent& event : events) {
        if (event.event_kind == launch_event::kLaunched) {
            if (const std::string* id = event.payload.find_string("launch_id")) {
                started_launches_[std::string(session_id)].insert(*id);
            }
        }
        if (!event.turn_id) continue;
        // A journal's events come turn by turn: the turn looked up last
        // serves the next event of it.
        if (turn == nullptr || *turn_id != *event.turn_id) {
            turn = &turns_[{std::string(session_id), *event.turn_id}];
            turn_id = &*event.turn_id;
        }
        apply(*turn, event);
    }
}

void ExecutionAudit::apply(Turn& turn, const records::SessionEvent& event) {
    const std::string_view kind = event.event_kind;
    const json::Value& payload = event.payload;

    if (kind == turn_event::kStarted) {
        turn.state = State::Running;
        turn.tracked = is_tracking_version_one(payload);
    } else if (kind == queue_event::kStarted) {
        if (turn.state != State::Terminal) turn.state = State::Running;
    } else if (kind == queue_event::kClaimed || kind == queue_event::kDispatchUnknown) {
        turn.state = State::Unknown;
    } else if (kind == turn_event::kInterrupted) {
        if (text_member_is(payload, "state", "unknown_cleanup")) turn.unverifiable = true;
        turn.state = State::Unknown;
    } else if (kind == turn_event::kCompleted || kind == turn_event::kCancelled || kind == turn_event::kFailed ||
               kind == turn_event::kStartRejected) {
        if (text_member_is(payload, "cleanup_state", "unknown")) {
            turn.state = State::UnknownCleanup;
        } else if (!turn.unverifiable) {
            turn.state = State::Terminal;
        }
    } else if (kind == turn_event::kCommandCleanup) {
        if (!text_member_is(payload, "state", "verified")) {
            turn.unverifiable = true;
            turn.state = State::UnknownCleanup;
        }
    } else if (kind == kTelemetryPersistenceGap) {
        turn.unverifiable = true;
    } else if (kind == kToolInvocationStarted) {
        const std::string* id = payload.find_string("tool_invocation_id");
        if (id == nullptr) {
            turn.unverifiable = true;
            return;
        }
        if (json::trim_unicode_space(*id).empty()) {
            turn.unverifiable = true;
        } else if (!turn.started.insert(*id).second) {
            // A repeated id makes the pairing with finishes ambiguous.
            turn.unverifiable = true;
        }
        if (is_side_effect_free(payload)) turn.side_effect_free.insert(*id);
        const std::string* tool = payload.find_string("tool_name");
        if (tool != nullptr && one_of(kIntentBeforeWriteTools, *tool)) turn.file_tools.insert(*id);
    } else if (kind == mutation_event::kIntended) {
        turn.may_have_acted = true;
    } else if (kind == launch_event::kIntended) {
        // Only the JSON true marks a launch held before its start, and only
        // a launch with an id can be told apart from the starts recorded.
        const std::string* id = payload.find_string("launch_id");
        if (id != nullptr && payload.member_is_true("gated")) {
            turn.held_launches.insert(*id);
        } else {
            turn.may_have_acted = true;
        }
    } else if (kind == kToolInvocationFinished) {
        const std::string* id = payload.find_string("tool_invocation_id");
        if (id == nullptr) return;
        turn.finished.insert(*id);
        const std::string* status = payload.find_string("status");
        if (status != nullptr && !one_of(kSafeFinishStatuses, *status)) turn.risky_finishes.insert(*id);
        if (status != nullptr && *status == "not_started") turn.not_started.insert(*id);
    }
}

bool ExecutionAudit::promotable(const Turn& turn) {
    if (turn.unverifiable || !turn.tracked) return false;
    for (const std::string& id : turn.started) {
        if (!turn.side_effect_free.contains(id) && !turn.finished.contains(id)) return false;
    }
    for (const std::string& id : turn.risky_finishes) {
        if (!turn.side_effect_free.contains(id)) return false;
    }
    return true;
}

bool ExecutionAudit::unresolved() const {
    for (const auto& [key, turn] : turns_) {
        if (!turn.state || *turn.state == State::Terminal) continue;
        const bool may_promote = *turn.state == State::Running || *turn.state == State::Unknown;
        if (may_promote && promotable(turn)) continue;
        return true;
    }
    return false;
}

bool ExecutionAudit::side_effect_free(std::string_view session_id, std::string_view turn_id) const {
    auto it = turns_.find({std::string(session_id), std::string(turn_id)});
    if (it == turns_.end()) return false;
    const Turn& turn = it->second;
    if (turn.unverifiable || !turn.tracked || turn.may_have_acted) return false;
    if (!turn.held_launches.empty()) {
        auto started = started_launches_.find(session_id);
        if (started != started_launches_.end() &&
            std::any_of(turn.held_launches.begin(), turn.held_launches.end(),
                        [&](const std::string& id) { return started->second.contains(id); })) {
            return false;
        }
    }
    // With no intent in the turn, a refused file tool is as harmless as a read.
    return std::all_of(turn.started.begin(), turn.started.end(), [&](const std::string& id) {
        return turn.side_effect_free.contains(id) || (turn.file_tools.contains(id) && turn.not_started.contains(id));
    });
}

StoreResult<bool> audit_tool_invocations(const SessionStore& store) {
    const auto sessions = VEZ_TRY(store.list_sessions());
    ExecutionAudit audit;
    for (const records::SessionMetadata& session : sessions) {
        audit.replay(session.session_id, VEZ_TRY(store.load_events(session.session_id)).events);
    }
    return audit.unresolved();
}

StoreResult<bool> audit_tool_invocations_at_boot(const SessionStore& store) { return audit_tool_invocations(store); }

}  // namespace session
