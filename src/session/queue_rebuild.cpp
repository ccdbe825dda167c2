#include "session/queue_rebuild.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/try.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"

namespace session {

namespace {

constexpr std::string_view kQueued = "queued";
constexpr std::string_view kClaimed = "claimed";
constexpr std::string_view kStarted = "started";
constexpr std::string_view kSteeringPending = "steering_pending";

bool is_final(std::string_view status) {
    return status == "failed" || status == "removed" || status == "steered" || status == "terminal" ||
           status == "completed" || status == "cancelled" || status == "turn_terminal";
}

bool is_pending(std::string_view status) {
    return status == kQueued || status == kClaimed || status == kStarted || status == kSteeringPending;
}

bool claimed_or_started(std::string_view status) { return status == kClaimed || status == kStarted; }

// The turn events that move a queue entry.
bool is_queue_turn_event(std::string_view kind) {
    return kind == turn_event::kStarted || kind == turn_event::kStartRejected || kind == turn_event::kCompleted ||
           kind == turn_event::kFailed || kind == turn_event::kCancelled;
}


// The payload's `record`: absent, present and readable, or present and
// unreadable. The last makes the event change nothing at all.
struct RecordField {
    bool present = false;
    std::optional<QueuedPromptRecord> record;
};

RecordField record_field(const json::Value& payload) {
    const json::Value* v = payload.find("record");
    if (v == nullptr) return {};
    auto read = QueuedPromptRecord::from_value(*v);
    if (!read) return {.present = true, .record = std::nullopt};
    return {.present = true, .record = std::move(*read)};
}

std::vector<std::string> string_elements(const json::Array& array) {
    std::vector<std::string> out;
    for (const json::Value& e : array) {
        if (const std::string* s = e.if_string()) out.push_back(*s);
    }
    return out;
}

}  // namespace

class PromptQueueReplay::State {
public:
    void replay(const SessionJournal& journal) {
        for (const records::SessionEvent& event : journal.events) apply(journal.session_id, event);
    }

    void replay_event(const std::string& session_id, const records::SessionEvent& event) { apply(session_id, event); }

    std::vector<RebuiltPrompt> finish() && {
        std::vector<std::pair<std::uint64_t, RebuiltPrompt>> placed;
        for (auto& [queue_id, entry] : entries_) {
            if (is_pending(entry.status)) {
                placed.emplace_back(entry.place, RebuiltPrompt{std::move(entry.record), state_of(entry)});
            }
        }
        std::stable_sort(placed.begin(), placed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<RebuiltPrompt> out;
        out.reserve(placed.size());
        for (auto& [place, prompt] : placed) out.push_back(std::move(prompt));
        return out;
    }

private:
    // Where an entry stands after the events replayed so far. The texts a
    // `status` payload may carry are kept as they are, since any of them can
    // make an entry final.
    struct Entry {
        QueuedPromptRecord record;
        std::string status;
        // A turn_started for the record's turn has confirmed its latest claim.
        bool confirmed = false;
        // Where it stands in the queue: its sequence, until a reorder gives
        // it the place of another prompt of its session.
        std::uint64_t place = 0;
    };

    static PromptRecoveryState state_of(const Entry& entry) {
        if (entry.status == kSteeringPending) return PromptRecoveryState::SteeringPending;
        if (entry.status == kQueued) return PromptRecoveryState::Waiting;
        if (entry.status == kStarted && entry.confirmed) return PromptRecoveryState::TurnInterrupted;
        return PromptRecoveryState::StartUnconfirmed;
    }

    void apply(const std::string& session_id, const records::SessionEvent& event) {
        // Only what read_by_queue_rebuild() lets through is read here.
        const std::string_view kind = event.event_kind;
        if (is_queue_turn_event(kind)) {
            apply_turn_event(session_id, kind, event);
            return;
        }
        if (kind == queue_event::kReordered) {
            const json::Value* ids = event.payload.find("queue_ids");
            if (ids != nullptr && ids->is_array()) reorder(session_id, string_elements(ids->as_array()));
            return;
        }
        const std::string* queue_id = event.payload.find_string("queue_id");
        if (queue_id == nullptr) return;
        apply_queue_event(kind, *queue_id, event.payload);
    }

    void apply_turn_event(const std::string& session_id, std::string_view kind, const records::SessionEvent& event) {
        if (!event.turn_id) return;
        auto turn = by_turn_.find(TurnKey{session_id, *event.turn_id});
        if (turn == by_turn_.end()) return;
        // The entries of the turn, in queue-id order; none of them changes
        // its session or turn here.
        for (const std::string& queue_id : turn->second) {
            Entry& entry = entries_.at(queue_id);
            if (kind == turn_event::kStarted) {
                if (!claimed_or_started(entry.status)) continue;
                entry.record.recovery_blocked = false;
                entry.status = kStarted;
                entry.confirmed = true;
            } else if (kind == turn_event::kStartRejected) {
                if (!claimed_or_started(entry.status)) continue;
                entry.record.recovery_blocked = false;
                entry.record.dispatch_failed = true;
                entry.status = kQueued;
                entry.confirmed = false;
            } else {
                entry.status = "turn_terminal";
            }
        }
    }

    // A prompt that comes back keeps the place it had.
    void insert(const std::string& queue_id, QueuedPromptRecord record, std::string_view status) {
        std::uint64_t place = record.sequence;
        if (const Entry* old = existing(queue_id)) {
            forget_turn(queue_id, old->record);
            place = old->place;
        } else {
            by_session_[record.session_id].push_back(queue_id);
        }
        note_turn(queue_id, record);
        entries_.insert_or_assign(queue_id, Entry{.record = std::move(record), .status = std::string(status),
                                                  .confirmed = false, .place = place});
    }

    void replace_record(const std::string& queue_id, Entry& entry, QueuedPromptRecord record) {
        forget_turn(queue_id, entry.record);
        note_turn(queue_id, record);
        entry.record = std::move(record);
    }

    // Turn events find their entries through this index: a root's queue
    // keeps every entry it ever had, and a walk over all of them for each
    // turn event made the rebuild quadratic in the history.
    void note_turn(const std::string& queue_id, const QueuedPromptRecord& record) {
        if (record.request.turn_id) by_turn_[TurnKey{record.session_id, *record.request.turn_id}].insert(queue_id);
    }

    void forget_turn(const std::string& queue_id, const QueuedPromptRecord& record) {
        if (!record.request.turn_id) return;
        auto turn = by_turn_.find(TurnKey{record.session_id, *record.request.turn_id});
        if (turn == by_turn_.end()) return;
        turn->second.erase(queue_id);
        if (turn->second.empty()) by_turn_.erase(turn);
    }

    Entry* existing(const std::string& queue_id) {
        auto it = entries_.find(queue_id);
        return it != entries_.end() ? &it->second : nullptr;
    }

    void apply_queue_event(std::string_view kind, const std::string& queue_id, const json::Value& payload) {
        if (kind == queue_event::kQueued) {
            RecordField field = record_field(payload);
            if (field.record) insert(queue_id, std::move(*field.record), kQueued);
        } else if (kind == queue_event::kEdited) {
            RecordField field = record_field(payload);
            Entry* entry = existing(queue_id);
            if (!field.record || entry == nullptr) return;
            replace_record(queue_id, *entry, std::move(*field.record));
            entry->record.dispatch_failed = false;
            entry->status = kQueued;
            entry->confirmed = false;
        } else if (kind == queue_event::kSteerPending) {
            RecordField field = record_field(payload);
            if (!field.record) return;
            field.record->recovery_blocked = true;
            insert(queue_id, std::move(*field.record), kSteeringPending);
        } else if (kind == queue_event::kDispatchFailed || kind == queue_event::kRetryRequested) {
            // Both put the entry back to wait; only a failed dispatch marks it.
            const bool dispatch_failed = kind == queue_event::kDispatchFailed;
            RecordField field = record_field(payload);
            if (field.record) {
                field.record->recovery_blocked = false;
                field.record->dispatch_failed = dispatch_failed;
                insert(queue_id, std::move(*field.record), kQueued);
            } else if (Entry* entry = existing(queue_id); !field.present && entry != nullptr) {
                entry->record.recovery_blocked = false;
                entry->record.dispatch_failed = dispatch_failed;
                entry->status = kQueued;
                entry->confirmed = false;
            }
        } else if (kind == queue_event::kClaimed || kind == queue_event::kDispatchUnknown) {
            if (Entry* entry = existing(queue_id)) {
                entry->record.recovery_blocked = true;
                entry->status = kClaimed;
                entry->confirmed = false;
            }
        } else if (kind == queue_event::kStarted) {
            // The dispatcher writes this after the turn's own turn_started,
            // which has then confirmed the start already.
            Entry* entry = existing(queue_id);
            if (entry == nullptr || is_final(entry->status)) return;
            entry->record.recovery_blocked = !entry->confirmed;
            entry->status = status_or(payload, kStarted);
        } else if (kind == queue_event::kRemoved || kind == queue_event::kTerminal) {
            Entry* entry = existing(queue_id);
            if (entry == nullptr || is_final(entry->status)) return;
            entry->status = status_or(payload, kind == queue_event::kRemoved ? "removed" : "terminal");
        } else if (kind == steer_event::kApplied) {
            if (Entry* entry = existing(queue_id)) entry->status = "steered";
        }
    }

    static std::string status_or(const json::Value& payload, std::string_view fallback) {
        const std::string* status = payload.find_string("status");
        return status != nullptr ? *status : std::string(fallback);
    }

    // Moves the session's waiting prompts into the order of the list, within
    // the places they hold now, as the running queue did when the list was
    // written: another session's prompt between two of them stays between
    // those places even after some of the session's prompts have left.
    // Waiting prompts the list does not name follow the named ones; a
    // prompt claimed for a start was not in the running queue to be named,
    // and keeps its place.
    void reorder(const std::string& session_id, const std::vector<std::string>& order) {
        auto mine = by_session_.find(session_id);
        if (mine == by_session_.end()) return;
        std::vector<Entry*> moved;
        std::set<std::string_view> named;
        for (const std::string& id : order) {
            Entry* entry = existing(id);
            if (entry == nullptr || entry->record.session_id != session_id || !is_pending(entry->status)) continue;
            if (named.insert(id).second) moved.push_back(entry);
        }
        // In queue order: by place, then queue id.
        std::vector<std::tuple<std::uint64_t, std::string_view, Entry*>> rest;
        for (const std::string& id : mine->second) {
            Entry& entry = entries_.at(id);
            if (named.contains(id) || claimed_or_started(entry.status) || !is_pending(entry.status)) continue;
            rest.emplace_back(entry.place, id, &entry);
        }
        std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        for (const auto& [place, id, entry] : rest) moved.push_back(entry);
        std::vector<std::uint64_t> places;
        places.reserve(moved.size());
        for (const Entry* entry : moved) places.push_back(entry->place);
        std::sort(places.begin(), places.end());
        for (std::size_t i = 0; i < moved.size(); ++i) moved[i]->place = places[i];
    }

    using TurnKey = std::pair<std::string, std::string>;  // session id, turn id

    std::map<std::string, Entry, std::less<>> entries_;                        // by queue id, byte order
    std::map<TurnKey, std::set<std::string>> by_turn_;                         // queue ids, byte order
    std::map<std::string, std::vector<std::string>, std::less<>> by_session_;  // queue ids, first seen first
};

bool read_by_queue_rebuild(std::string_view kind) {
    // Every prompt-queue record, named or not above: the replay looks up
    // its kind, and letting one more kind through costs little.
    return is_queue_turn_event(kind) || is_prompt_queue_kind(kind) || kind == steer_event::kApplied;
}

bool payload_read_by_queue_rebuild(std::string_view kind) {
    return read_by_queue_rebuild(kind) && !is_queue_turn_event(kind);
}

PromptQueueReplay::PromptQueueReplay() : state_(std::make_unique<State>()) {}
PromptQueueReplay::PromptQueueReplay(PromptQueueReplay&&) noexcept = default;
PromptQueueReplay& PromptQueueReplay::operator=(PromptQueueReplay&&) noexcept = default;
PromptQueueReplay::~PromptQueueReplay() = default;

void PromptQueueReplay::replay(const SessionJournal& journal) { state_->replay(journal); }
void PromptQueueReplay::replay_event(const std::string& session_id, const records::SessionEvent& event) {
    state_->replay_event(session_id, event);
}

std::vector<RebuiltPrompt> PromptQueueReplay::finish() && { return std::move(*state_).finish(); }

std::vector<RebuiltPrompt> rebuild_prompt_queue_states(std::span<const SessionJournal> journals) {
    PromptQueueReplay replay;
    for (const SessionJournal& journal : journals) replay.replay(journal);
    return std::move(replay).finish();
}

namespace {

std::vector<QueuedPromptRecord> records_of(std::vector<RebuiltPrompt> prompts) {
    std::vector<QueuedPromptRecord> out;
    out.reserve(prompts.size());
    for (RebuiltPrompt& prompt : prompts) out.push_back(std::move(prompt.record));
    return out;
}

}  // namespace

std::vector<QueuedPromptRecord> rebuild_prompt_queue(std::span<const SessionJournal> journals) {
    return records_of(rebuild_prompt_queue_states(journals));
}

StoreResult<std::vector<QueuedPromptRecord>> load_durable_prompt_queue(const SessionStore& store) {
    return load_durable_prompt_queue(store, {}, nullptr);
}

StoreResult<std::vector<QueuedPromptRecord>> load_durable_prompt_queue(const SessionStore& store,
                                                                       std::string_view own_session_id,
                                                                       const OwnJournalReader& read_own) {
    const auto sessions = VEZ_TRY(store.list_sessions());
    PromptQueueReplay replay;
    for (const records::SessionMetadata& meta : sessions) {
        // Of each journal, only the records the rebuild reads are held, and
        // lines of other kinds are not even parsed.
        StrictJournalReading reading;
        reading.lines.kinds = &read_by_queue_rebuild;
        if (read_own && meta.session_id == own_session_id) {
            reading.read = read_records(&read_by_queue_rebuild, &payload_read_by_queue_rebuild, [&](records::SessionEvent event, const JournalLine&) {
                replay.replay_event(meta.session_id, event);
            });
            VEZ_TRY(read_own(reading));
            continue;
        }
        SessionJournal journal{.session_id = meta.session_id, .events = {}};
        reading.read = read_records(&read_by_queue_rebuild, &payload_read_by_queue_rebuild,
                                    [&](records::SessionEvent event, const JournalLine&) {
                                        journal.events.push_back(std::move(event));
                                    });
        StrictReading query;
        query.reading = std::move(reading);
        VEZ_TRY(store.read_journal_strict(meta.session_id, query));
        replay.replay(std::move(journal));
    }
    return records_of(std::move(replay).finish());
}

}  // namespace session
