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

template <class Payload>
bool text_member_is(const Payload& payload, std::string_view key, std::string_view expected) {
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

template <class Payload>
bool is_side_effect_free(const Payload& payload) {
    const std::string* tool = payload.find_string("tool_name");
    if (tool == nullptr || !one_of(kSideEffectFreeTools, *tool)) return false;
    const json::Value* execution_class = payload.find("execution_class");
    // A declared class other than the text "ReadOnly" (null included) is
    // not trusted to be harmless.
    return execution_class == nullptr || text_member_is(payload, "execution_class", "ReadOnly");
}

template <class Payload>
bool is_tracking_version_one(const Payload& payload) {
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
    for (const records::SessionEvent& event : events) apply_one(session_id, RecordHead::of(event), event.payload);
}

void ExecutionAudit::apply_record(std::string_view session_id, const RecordHead& head, const json::Value& payload) {
    apply_one(session_id, head, payload);
}

void ExecutionAudit::apply_record(std::string_view session_id, const RecordHead& head,
                                  const PayloadMembers& payload) {
    apply_one(session_id, head, payload);
}

void ExecutionAudit::clear() {
    turns_.clear();
    turn_count_ = 0;
    current_ = nullptr;
    ids_.clear();
    invocations_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
    started_launches_.clear();
}

template <class Payload>
void ExecutionAudit::apply_one(std::string_view session_id, const RecordHead& head, const Payload& payload) {
    if (head.kind == launch_event::kLaunched) {
        if (const std::string* id = payload.find_string("launch_id")) {
            auto started = started_launches_.find(session_id);
            if (started == started_launches_.end()) started = started_launches_.emplace(session_id, std::set<std::string>()).first;
            started->second.insert(*id);
        }
    }
    if (head.turn_id == nullptr) return;
    apply(turn_of(session_id, *head.turn_id), head.kind, payload);
}

ExecutionAudit::Turn& ExecutionAudit::turn_of(std::string_view session_id, std::string_view turn_id) {
    // A journal's records come turn by turn: the turn looked up last serves
    // the next record of it.
    if (current_ != nullptr && current_turn_ == turn_id && current_session_ == session_id) return *current_;
    auto session = turns_.find(session_id);
    if (session == turns_.end()) session = turns_.emplace(session_id, std::map<std::string, Turn, std::less<>>()).first;
    auto turn = session->second.find(turn_id);
    if (turn == session->second.end()) {
        turn = session->second.emplace(turn_id, Turn()).first;
        turn->second.index = turn_count_++;
    }
    current_ = &turn->second;
    current_session_.assign(session_id);
    current_turn_.assign(turn_id);
    return *current_;
}

std::uint8_t& ExecutionAudit::marks(const Turn& turn, std::string_view id) {
    const auto hash_of = [](std::uint32_t t, std::string_view text) {
        return std::hash<std::string_view>()(text) ^ (std::size_t{t} * 0x9E3779B97F4A7C15ULL);
    };
    // Kept at most half full.
    if ((invocations_.size() + 1) * 2 > slots_.size()) {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < invocations_.size(); ++k) {
            std::size_t at = hash_of(invocations_[k].turn, id_of(invocations_[k])) & mask;
            while (slots_[at] != 0) at = (at + 1) & mask;
            slots_[at] = static_cast<std::uint32_t>(k + 1);
        }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash_of(turn.index, id) & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        Invocation& known = invocations_[slots_[at] - 1];
        if (known.turn == turn.index && id_of(known) == id) return known.marks;
    }
    invocations_.push_back(Invocation{turn.index, 0, ids_.size(), id.size()});
    ids_.append(id);
    slots_[at] = static_cast<std::uint32_t>(invocations_.size());
    return invocations_.back().marks;
}

template <class Payload>
void ExecutionAudit::apply(Turn& turn, std::string_view kind, const Payload& payload) {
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
        std::uint8_t& known = marks(turn, *id);
        if (json::trim_unicode_space(*id).empty()) {
            turn.unverifiable = true;
        } else if ((known & kStarted) != 0) {
            // A repeated id makes the pairing with finishes ambiguous.
            turn.unverifiable = true;
        } else {
            known |= kStarted;
        }
        if (is_side_effect_free(payload)) known |= kSideEffectFree;
        const std::string* tool = payload.find_string("tool_name");
        if (tool != nullptr && one_of(kIntentBeforeWriteTools, *tool)) known |= kFileTool;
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
        std::uint8_t& known = marks(turn, *id);
        known |= kFinished;
        const std::string* status = payload.find_string("status");
        if (status != nullptr && !one_of(kSafeFinishStatuses, *status)) known |= kRiskyFinish;
        if (status != nullptr && *status == "not_started") known |= kNotStarted;
    }
}

bool ExecutionAudit::promotable(const Turn& turn, std::uint8_t worst) {
    // `worst`: whether some invocation of the turn started and neither
    // finished nor was harmless, or finished risky and was not harmless.
    return !turn.unverifiable && turn.tracked && worst == 0;
}

bool ExecutionAudit::unresolved() const {
    std::vector<std::uint8_t> unaccounted(turn_count_, 0);
    for (const Invocation& invocation : invocations_) {
        const std::uint8_t m = invocation.marks;
        if ((m & kSideEffectFree) != 0) continue;
        if ((m & kStarted) != 0 && (m & kFinished) == 0) unaccounted[invocation.turn] = 1;
        if ((m & kRiskyFinish) != 0) unaccounted[invocation.turn] = 1;
    }
    for (const auto& [session_id, turns] : turns_) {
        for (const auto& [turn_id, turn] : turns) {
            if (!turn.state || *turn.state == State::Terminal) continue;
            const bool may_promote = *turn.state == State::Running || *turn.state == State::Unknown;
            if (may_promote && promotable(turn, unaccounted[turn.index])) continue;
            return true;
        }
    }
    return false;
}

bool ExecutionAudit::side_effect_free(std::string_view session_id, std::string_view turn_id) const {
    auto session = turns_.find(session_id);
    if (session == turns_.end()) return false;
    auto it = session->second.find(turn_id);
    if (it == session->second.end()) return false;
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
    return std::none_of(invocations_.begin(), invocations_.end(), [&](const Invocation& invocation) {
        const std::uint8_t m = invocation.marks;
        return invocation.turn == turn.index && (m & kStarted) != 0 && (m & kSideEffectFree) == 0 &&
               ((m & kFileTool) == 0 || (m & kNotStarted) == 0);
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
