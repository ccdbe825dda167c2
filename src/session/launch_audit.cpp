#include "session/launch_audit.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "platform/process_identity.hpp"
#include "session/event_kinds.hpp"
#include "session/queue_records.hpp"
#include "session/telemetry.hpp"

namespace session {

namespace {


template <class Number, class Payload>
std::optional<Number> whole_member(const Payload& payload, std::string_view key) {
    const json::Value* member = payload.is_object() ? payload.find(key) : nullptr;
    if (member == nullptr) return std::nullopt;
    if (member->kind() == json::Kind::U64) return static_cast<Number>(member->as_u64());
    if (member->kind() == json::Kind::I64) return static_cast<Number>(member->as_i64());
    return std::nullopt;
}

// The tools that start a process through the supervisor.
constexpr std::array<std::string_view, 3> kCommandTools = {"run_command", "git_status", "git_diff"};

template <class Payload>
bool is_command_tool(const Payload& payload) {
    const std::string* tool = payload.find_string("tool_name");
    return tool != nullptr && std::find(kCommandTools.begin(), kCommandTools.end(), *tool) != kCommandTools.end();
}

// The records that close the launches of a turn from before launches were
// recorded: those with which the run of a turn ends it, vouching that its
// commands were stopped (unless their cleanup_state says "unknown").
// turn_interrupted is not one: a later start writes it for a run that
// died, and it vouches for none of that run's commands.
bool closes_turn_launches(std::string_view kind) {
    return kind == turn_event::kCompleted || kind == turn_event::kFailed || kind == turn_event::kCancelled ||
           kind == turn_event::kStartRejected;
}

}  // namespace

bool read_by_launch_audit(std::string_view kind) {
    // The launches, the turn records that declare tracking or end a turn,
    // the queued prompt that names an old turn's workspace, and the tool and
    // clean-up records of turns from before launches were recorded. Listing
    // a kind the replay ignores costs little; leaving out one it reads would
    // leave a launch open or close one.
    static constexpr std::array<std::string_view, 14> kRead = {
        turn_event::kStarted,        turn_event::kStartRejected, turn_event::kCompleted,
        turn_event::kFailed,         turn_event::kCancelled,     turn_event::kInterrupted,
        turn_event::kCommandCleanup, launch_event::kIntended,    launch_event::kLaunched,
        launch_event::kEnded,        launch_event::kResolved,    kToolInvocationStarted,
        kToolInvocationFinished,     queue_event::kQueued,
    };
    return std::find(kRead.begin(), kRead.end(), kind) != kRead.end();
}

bool member_read_by_launch_audit(std::string_view key) {
    static constexpr std::array<std::string_view, 14> kRead = {
        "process_launch_tracking_version", "record",     "launch_id",   "command",         "cwd",
        "gated",                           "pid",        "process_group", "start_ticks",   "boot_id",
        "tool_invocation_id",              "tool_name",  "state",       "cleanup_state",
    };
    return std::find(kRead.begin(), kRead.end(), key) != kRead.end();
}

void LaunchAudit::replay(const SessionJournal& journal) {
    for (const records::SessionEvent& event : journal.events) {
        add(journal.session_id, RecordHead::of(event), event.payload);
    }
}

void LaunchAudit::add(std::string_view session_id, const RecordHead& head, const json::Value& payload) {
    if (head.turn_id != nullptr) apply(session_id, *head.turn_id, head, payload);
}

void LaunchAudit::add(std::string_view session_id, const RecordHead& head, const PayloadMembers& payload) {
    if (head.turn_id != nullptr) apply(session_id, *head.turn_id, head, payload);
}

const LaunchAudit::CurrentTurn& LaunchAudit::current_turn(std::string_view session_id, std::string_view turn_id) {
    // A journal's records come turn by turn: the key and the facts of the
    // turn last seen serve its next record without a new look-up.
    if (current_.facts == nullptr || current_.key.first != session_id || current_.key.second != turn_id) {
        current_.key.first = session_id;
        current_.key.second = turn_id;
        auto session = turns_.find(session_id);
        if (session == turns_.end()) {
            session = turns_.emplace(session_id, std::map<std::string, TurnFacts, std::less<>>()).first;
        }
        auto turn = session->second.find(turn_id);
        if (turn == session->second.end()) turn = session->second.emplace(turn_id, TurnFacts()).first;
        current_.facts = &turn->second;
    }
    return current_;
}

std::vector<UnendedLaunch> LaunchAudit::finish() && {
    std::vector<std::pair<std::uint64_t, UnendedLaunch>> ordered;
    for (auto& [key, launch] : launches_) ordered.emplace_back(launch.order, std::move(launch.launch));
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UnendedLaunch> out;
    for (auto& [order, launch] : ordered) out.push_back(std::move(launch));
    return out;
}

void LaunchAudit::open(UnendedLaunch launch) {
    Key key{launch.session_id, launch.turn_id, launch.launch_id};
    launches_.insert_or_assign(std::move(key), Open{std::move(launch), next_++});
}

void LaunchAudit::open_legacy(const CurrentTurn& turn, std::string launch_id, std::string command,
                              std::uint64_t at) {
    // A command of a turn from before launches were recorded: it may have
    // run anywhere in the turn's workspace, from the turn's start on (its
    // own record may be written after it started). `at` is the time of the
    // record that tells of it, for a turn whose start is not in the journal.
    const TurnFacts& facts = *turn.facts;
    open(UnendedLaunch{.session_id = turn.key.first,
                       .turn_id = turn.key.second,
                       .launch_id = std::move(launch_id),
                       .command = std::move(command),
                       .recorded_at_ms = facts.started_at ? std::min(*facts.started_at, at) : at,
                       .identity = std::nullopt,
                       .gated = false,
                       .folder = facts.workspace_root.value_or(std::string())});
}

void LaunchAudit::close(std::string_view session_id, std::string_view turn_id, std::string_view launch_id) {
    launches_.erase(Key{std::string(session_id), std::string(turn_id), std::string(launch_id)});
}

template <class Payload>
void LaunchAudit::apply(std::string_view session_id, std::string_view turn_id, const RecordHead& head,
                        const Payload& payload) {
    const std::string_view kind = head.kind;
    const CurrentTurn& turn = current_turn(session_id, turn_id);
    const std::pair<std::string, std::string>& turn_key = turn.key;
    if (kind == turn_event::kStarted) {
        turn.facts->tracked = whole_member<std::uint64_t>(payload, "process_launch_tracking_version") == 1u;
        turn.facts->started_at = head.timestamp;
        return;
    }
    if (kind == queue_event::kQueued) {
        const json::Value* record = payload.is_object() ? payload.find("record") : nullptr;
        const json::Value* request = record != nullptr && record->is_object() ? record->find("request") : nullptr;
        const std::string* root = request != nullptr ? request->find_string("workspace_root") : nullptr;
        if (root != nullptr) turn.facts->workspace_root = *root;
        return;
    }
    if (kind == launch_event::kIntended) {
        const std::string* id = payload.find_string("launch_id");
        if (id == nullptr) return;
        const std::string* command = payload.find_string("command");
        const std::string* cwd = payload.find_string("cwd");
        open(UnendedLaunch{.session_id = turn_key.first,
                           .turn_id = turn_key.second,
                           .launch_id = *id,
                           .command = command != nullptr ? *command : std::string(),
                           .recorded_at_ms = head.timestamp,
                           .identity = std::nullopt,
                           .gated = payload.member_is_true("gated"),
                           .folder = cwd != nullptr ? *cwd : turn.facts->workspace_root.value_or(std::string())});
        return;
    }
    if (kind == launch_event::kLaunched) {
        const std::string* id = payload.find_string("launch_id");
        if (id == nullptr) return;
        auto it = launches_.find(Key{turn_key.first, turn_key.second, *id});
        const auto pid = whole_member<pid_t>(payload, "pid");
        const auto group = whole_member<pid_t>(payload, "process_group");
        const auto ticks = whole_member<std::uint64_t>(payload, "start_ticks");
        const std::string* boot = payload.find_string("boot_id");
        if (it == launches_.end() || !pid || !group || !ticks || boot == nullptr) return;
        it->second.launch.identity = RecordedIdentity{*boot, *pid, *group, *ticks};
        return;
    }
    if (kind == launch_event::kEnded || kind == launch_event::kResolved) {
        if (const std::string* id = payload.find_string("launch_id")) close(session_id, turn_id, *id);
        return;
    }
    if (turn.facts->tracked) return;
    // A turn from before launches were recorded.
    if (kind == kToolInvocationStarted && is_command_tool(payload)) {
        const std::string* id = payload.find_string("tool_invocation_id");
        const std::string* tool = payload.find_string("tool_name");
        if (id != nullptr) open_legacy(turn, "invocation:" + *id, *tool, head.timestamp);
    } else if (kind == kToolInvocationFinished) {
        if (const std::string* id = payload.find_string("tool_invocation_id")) {
            close(session_id, turn_id, "invocation:" + *id);
        }
    } else if (kind == turn_event::kCommandCleanup) {
        const std::string* state = payload.find_string("state");
        if (state == nullptr || *state != "verified") {
            open_legacy(turn, "cleanup:" + std::to_string(head.seq_num), "a command", head.timestamp);
        }
    } else if (closes_turn_launches(kind)) {
        const std::string* cleanup = payload.find_string("cleanup_state");
        if (cleanup != nullptr && *cleanup == "unknown") return;
        std::erase_if(launches_, [&](const auto& entry) {
            return std::get<0>(entry.first) == session_id && std::get<1>(entry.first) == turn_id;
        });
    }
}

std::vector<UnendedLaunch> unended_launches(std::span<const SessionJournal> journals) {
    LaunchAudit replay;
    for (const SessionJournal& journal : journals) replay.replay(journal);
    return std::move(replay).finish();
}

SystemView SystemView::current() {
    return SystemView{platform::current_boot_id(), platform::boot_time_unix_seconds(),
                      &platform::live_group_members_since, &platform::processes_working_in};
}

LaunchCheck check_launch(UnendedLaunch launch, const SystemView& system, std::string_view default_workspace) {
    LaunchCheck check{std::move(launch), LaunchVerdict::MayBeRunning, {}, {}};
    const UnendedLaunch& checked = check.launch;
    const std::optional<RecordedIdentity>& identity = checked.identity;
    if (!identity) {
        if (checked.gated) {
            check.verdict = LaunchVerdict::NeverStarted;
            return check;
        }
        if (system.boot_time_unix_seconds && checked.recorded_at_ms < *system.boot_time_unix_seconds * 1000) {
            check.verdict = LaunchVerdict::OtherBoot;
            return check;
        }
        // Its process may have started any time after the record; the
        // scan's bound on a start time already allows for the clock's
        // resolution. A command works in its folder or any folder below it
        // (it may change folders, and so may its children); without a folder
        // it ran in `initialize`'s workspace when that is known, and
        // anywhere otherwise.
        check.scope = platform::FolderScope{checked.folder.empty() ? std::string(default_workspace) : checked.folder,
                                            true};
        check.live = system.processes_working_in(check.scope, checked.recorded_at_ms);
        check.verdict = check.live.empty() ? LaunchVerdict::NoneAtWork : LaunchVerdict::MayBeAtWork;
        return check;
    }
    if (system.boot_id && !identity->boot_id.empty() && identity->boot_id != *system.boot_id) {
        check.verdict = LaunchVerdict::OtherBoot;
        return check;
    }
    check.live = system.live_group_members(identity->process_group, identity->start_ticks);
    check.verdict = check.live.empty() ? LaunchVerdict::Gone : LaunchVerdict::MayBeRunning;
    return check;
}

bool launch_is_over(LaunchVerdict verdict) {
    switch (verdict) {
        case LaunchVerdict::OtherBoot:
        case LaunchVerdict::Gone:
        case LaunchVerdict::NeverStarted:
        case LaunchVerdict::NoneAtWork: return true;
        case LaunchVerdict::MayBeRunning:
        case LaunchVerdict::MayBeAtWork: return false;
    }
    return false;
}

std::string_view resolution_reason(LaunchVerdict verdict) {
    switch (verdict) {
        case LaunchVerdict::OtherBoot: return "other_boot";
        case LaunchVerdict::NeverStarted: return "never_started";
        case LaunchVerdict::NoneAtWork: return "no_process_at_work";
        default: return "gone";
    }
}

}  // namespace session
