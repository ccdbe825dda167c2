#pragma once
// The in-memory prompt queue: the prompts waiting in order, the one the
// dispatcher claimed, the prompts steered into the running turn, whether
// the queue is blocked and why, and the wake-up of the dispatcher. One lock
// over all of it. A queue transition (from its first check to its last
// journal write) is one hold of that lock: `begin()` takes it, and the
// verbs of the Transition it returns are the only way to change the queue.
// The single-verb shortcuts below each take it for their own moment.
//
// Lock order: this lock, then the active turn's (server/turn/active_turn.hpp).

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "platform/channel.hpp"
#include "protocol/provider_params.hpp"
#include "session/queue_records.hpp"

namespace server {

// One prompt of the queue: its durable record and the two keys it captured
// when it was queued (never persisted; absent after a restart).
struct QueueEntry {
    session::QueuedPromptRecord record;
    std::optional<protocol::ApiKey> moradel_key;
    std::optional<protocol::ApiKey> custom_key;
};
// Prompts leave a long queue from its front, one per turn: a deque lets
// them go without moving every prompt behind them.
using QueueEntries = std::deque<QueueEntry>;

// Whether the entry belongs to `session` (every entry does without one).
bool in_session(const QueueEntry& entry, std::optional<std::string_view> session);

// Whether a key is there and not empty: an empty one counts as none.
bool holds_key(const std::optional<protocol::ApiKey>& key);

// A gateway prompt waits for a key when neither it nor the server has one.
bool awaits_configuration(const QueueEntry& entry, const std::optional<protocol::ApiKey>& server_gateway_key);

// A prompt's turn settings as the views and the revision show them.
json::Value settings_or_null(const protocol::TurnStartParams& request);

// The marker after which a prompt's text is context the system attached;
// edits keep what follows it.
inline constexpr std::string_view kAttachedContextMarker = "\n\nAttached context (current snapshots):\n\n";

// What an entry adds to the texts written of the whole queue, written once
// when it enters the queue or changes: every change of a long queue is
// announced with all of it, and writing each entry again every time cost
// more than the change. The row of the view is cut around its "status"
// value, which the queue's state decides at the moment of the view.
struct WrittenEntry {
    std::string revision_element;  // its object in the array the revision hashes
    std::string row_head;          // its row of the view up to the status value
    std::string row_tail;          // and after it
};
WrittenEntry write_entry(const QueueEntry& entry);
using WrittenEntries = std::deque<WrittenEntry>;

// The row of the view with this status, as one compact JSON object.
void append_row(std::string& out, const WrittenEntry& written, std::string_view status);


// A queued prompt steered into the running turn; whoever puts it back into
// the queue puts back this entry, keys included.
struct PendingQueueSteer {
    QueueEntry entry;
    std::string steer_id;
    std::string target_turn_id;
    bool applied = false;
    // The session's prompts just before and just after it when it left the
    // queue: its old place, which a reorder may have made differ from its
    // place by sequence.
    std::optional<std::string> preceding = std::nullopt;
    std::optional<std::string> following = std::nullopt;
};

// The queue ids of the session's prompts next to `position` of the queue:
// the last before it and the first from it on.
std::pair<std::optional<std::string>, std::optional<std::string>> session_neighbours(
    const QueueEntries& queue, std::size_t position, std::string_view session_id);

// An empty message asking the main loop to start the next queued prompt.
struct QueueWakeup {};

// The states a block reason names most: what may still be running is
// unknown, or a prompt's state needs the user's review.
inline constexpr std::string_view kUnknownCleanup = "unknown_cleanup";
inline constexpr std::string_view kPendingReconciliation = "pending_reconciliation";

// Why the queue is blocked, as the queue views and the execution-recovery
// refusal show it. Every block that has a cause says it with one of these.
struct QueueBlockReason {
    QueueBlockReason(std::string kind, std::string state, std::optional<std::string> message = std::nullopt)
        : kind(std::move(kind)), state(std::move(state)), message(std::move(message)) {}

    std::string kind;
    std::string state;
    std::optional<std::string> message;
    // What the block concerns, each written only when set.
    std::optional<std::string> session_id;
    std::optional<std::string> steer_id;
    // The turn: set but empty for a queued prompt whose record names no
    // turn, which is shown as null.
    std::optional<std::optional<std::string>> turn_id;

    // {"kind", "message", "session_id", "state", "steer_id", "turn_id"},
    // each member only when set.
    [[nodiscard]] json::Value to_value() const;
};

// A text of each of the queue's first entries, joined by commas in one
// string and kept between views of the whole queue: a drained queue takes
// its prompts out at the front, one per turn, and each time the whole
// queue is announced. Taking the front entry out only moves where the text
// starts; an entry added at the back is joined when next asked for; any
// other change starts it again.
class JoinedEntries {
public:
    // The texts of the first covered() entries.
    [[nodiscard]] std::string_view text() const;
    [[nodiscard]] std::size_t covered() const { return ends_.size(); }
    // The text of the entry after the covered ones.
    void append(std::string_view piece);
    void drop_front();
    // Starts again from no entries, keeping the room: the texts of a long
    // queue written again after a change go where they were, not into
    // memory touched afresh.
    void clear();
    // The same, giving the room back.
    void release();

private:
    std::string text_;              // ",first,second,...": each text after a comma
    std::size_t start_ = 0;         // where the first covered entry's comma is
    std::deque<std::size_t> ends_;  // where each covered entry's text ends
};

// The revision of the whole queue, kept beside it. SHA-256 runs from the
// front, so a prompt added at the back extends the digest of the ones before
// it; any other change hashes the array again, from its elements kept
// joined, when it is next asked for.
class RunningRevision {
public:
    RunningRevision();
    ~RunningRevision();
    RunningRevision(const RunningRevision&) = delete;
    RunningRevision& operator=(const RunningRevision&) = delete;

    // The element was added at the back of `elements` (which holds it).
    void extend(const WrittenEntries& elements);
    // The front element was taken out.
    void drop_front();
    void reset();
    [[nodiscard]] std::string value(const WrittenEntries& elements);

private:
    struct Digest;
    std::unique_ptr<Digest> digest_;  // the array without its closing bracket
    std::size_t hashed_ = 0;          // elements in it
    bool running_ = false;
    std::optional<std::string> value_;
    JoinedEntries elements_;
};

// What decides a row's status beside its own entry: whether the queue is
// blocked, and whether the server has a gateway key.
struct RowStatuses {
    bool queue_blocked = false;
    bool server_has_gateway_key = false;
    bool operator==(const RowStatuses&) const = default;
};

class PromptQueue {
    struct Contents {
        QueueEntries entries;
        WrittenEntries written;  // of each entry, in the same places
        RunningRevision revision;           // of all entries
        // The rows of all entries in the view of the whole queue, and the
        // state of the queue their statuses were written for.
        JoinedEntries rows;
        std::optional<RowStatuses> rows_written_for;
        std::optional<std::string> claimed;
        bool blocked = false;
        std::optional<QueueBlockReason> blocked_reason;
        std::map<std::string, PendingQueueSteer> steers;
        std::optional<platform::Sender<QueueWakeup>> wakeup;
    };

public:
    class Transition {
    public:
        // Lookups.
        [[nodiscard]] const QueueEntries& entries() const { return c_->entries; }
        // What each entry adds to the queue's texts, in the entries' order.
        [[nodiscard]] const WrittenEntries& written() const { return c_->written; }
        [[nodiscard]] const std::map<std::string, PendingQueueSteer>& steers() const { return c_->steers; }
        [[nodiscard]] bool blocked() const { return c_->blocked; }
        // The reason of the last block; null when none was given.
        [[nodiscard]] json::Value blocked_reason() const;
        // The revision of `session`'s prompts (of all without a filter).
        [[nodiscard]] std::string revision(std::optional<std::string_view> session) const;
        // The rows of every entry, joined by commas: those written for the
        // same `statuses` before are kept, and `row` appends the row of the
        // entry at a place to its text.
        [[nodiscard]] std::string_view joined_rows(RowStatuses statuses,
                                                   const std::function<void(std::string&, std::size_t)>& row) const;

        // Waiting prompts.
        void enqueue(QueueEntry entry);
        QueueEntry take(std::size_t position);
        // Back at `position`, or last when the queue has become shorter.
        void put_back(std::size_t position, QueueEntry entry);
        // Changes the record of the prompt, keeping its place and keys.
        bool update(std::string_view queue_id, const std::function<void(session::QueuedPromptRecord&)>& change);
        // The session's prompts take this order among the places they hold.
        void reorder_session(std::string_view session_id, const std::vector<std::string>& order);

        // The dispatcher's claim. The front prompt, unless the queue is
        // blocked, or the front failed, awaits review or awaits a key (the
        // server's own gateway key counts): it then holds back the queue.
        [[nodiscard]] std::optional<QueueEntry> claimable(const std::optional<protocol::ApiKey>& gateway_key) const;
        // The same without the key: whether the front prompt may start as
        // soon as a turn is free, unless it awaits a key.
        [[nodiscard]] bool front_may_start() const;
        // Takes the front prompt out as the claimed one; refused while the
        // queue is blocked or when `queue_id` is not at the front.
        bool claim(std::string_view queue_id);
        // The claimed prompt has run: no longer claimed nor queued.
        std::optional<std::string> finish_claim();
        void drop_claim() { c_->claimed.reset(); }
        [[nodiscard]] const std::optional<std::string>& claimed() const { return c_->claimed; }

        // Until `unblock`, nothing is dispatched. A block with a cause says it;
        // the other verb is for blocks whose cause is told elsewhere (the
        // refusal of the request, or a standard-error line): the reason an
        // earlier block gave stays, and without one there is none.
        void block(QueueBlockReason reason);
        void block_keeping_reason() { c_->blocked = true; }
        void unblock();

        // Steering.
        void add_steer(std::string queue_id, PendingQueueSteer steer);
        void drop_steer(std::string_view queue_id);
        // Marks the steer applied; its queue id and record.
        std::optional<std::pair<std::string, session::QueuedPromptRecord>> mark_steer_applied(
            std::string_view steer_id);
        // Copies of the steers addressed to the turn that it never applied.
        [[nodiscard]] std::vector<std::pair<std::string, PendingQueueSteer>> unapplied_steers(
            std::string_view turn_id) const;
        // The steer's prompt goes back into the queue in its old place: just
        // after the session's prompt that preceded it, else just before the
        // one that followed it, else after the prompts of lower or equal
        // sequence.
        void restore_steer(std::string_view queue_id);

        // Asks the dispatcher to look at the queue; false when no wake-up is
        // installed or the main loop is gone.
        bool wake() const;
        bool wake_if_waiting() const { return !c_->entries.empty() && wake(); }

    private:
        friend class PromptQueue;
        explicit Transition(PromptQueue& queue) : lock_(queue.mutex_), c_(&queue.contents_) {}

        // The only two ways an entry enters or leaves the queue: what is
        // written of it goes with it.
        void insert(std::size_t position, QueueEntry entry);
        QueueEntry erase(std::size_t position);
        // Any change of the entries but an addition at the back or a
        // removal at the front.
        void forget_joined();

        std::unique_lock<std::mutex> lock_;
        Contents* c_;
    };

    [[nodiscard]] Transition begin() { return Transition(*this); }

    // Each one hold of the lock.
    [[nodiscard]] bool has_entries() { return !begin().entries().empty(); }
    [[nodiscard]] bool blocked() { return begin().blocked(); }
    [[nodiscard]] bool front_may_start() { return begin().front_may_start(); }
    void block(QueueBlockReason reason) { begin().block(std::move(reason)); }
    void block_keeping_reason() { begin().block_keeping_reason(); }
    bool wake() { return begin().wake(); }
    bool wake_if_waiting() { return begin().wake_if_waiting(); }

    // The main loop's wake-up, replacing any earlier one; or none.
    void install_wakeup(std::optional<platform::Sender<QueueWakeup>> wakeup);

private:
    std::mutex mutex_;
    Contents contents_;
};

// Lookups over the entries, each scanning them in order.
bool queue_has_session(const QueueEntries& queue, std::string_view session_id);
std::optional<std::size_t> queue_position(const QueueEntries& queue, std::string_view queue_id);
const QueueEntry* find_queue_entry(const QueueEntries& queue, std::string_view queue_id);
// The first entry of this queue id in this session: its position from the
// front.
std::optional<std::size_t> matching_queue_position(const QueueEntries& queue, std::string_view queue_id,
                                                   std::string_view session_id);
const QueueEntry* find_queue_entry(const QueueEntries& queue, std::string_view queue_id,
                                   std::string_view session_id);
const QueueEntry* find_queue_entry_by_turn(const QueueEntries& queue, std::string_view turn_id,
                                           std::string_view session_id);

}  // namespace server
