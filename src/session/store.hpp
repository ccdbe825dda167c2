#pragma once
// The session store: one storage root's sessions, each a folder under
// "<root>/sessions/<session id>/" holding the append-only journal
// "events.jsonl" and the metadata record "metadata.json".
//
//   auto store = session::SessionStore::open(root);          // routine store
//   auto meta  = store->create_session("Fix the build");
//   auto event = store->append_durable_event(meta->session_id, "turn_started", "t1", payload);
//   auto read  = store->load_events(meta->session_id);        // lenient: damaged lines skipped
//   auto all   = store->load_events_verified(meta->session_id);  // strict: first damage refused
//   store->read_journal_lenient(meta->session_id, reading);    // what a caller wants of it (journal_reading.hpp)
//
// Session ids that come from outside are used only through the one
// path-forming function (paths.hpp): an id that is not one safe folder name
// is answered with NotFound and never touches the filesystem.
//
// Folders are created 0700 and files 0600: journals hold the user's prompts
// and the model's answers, which no other local user should read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "records/enums.hpp"
#include "records/session_records.hpp"
#include "session/journal_reading.hpp"
#include "session/journal_tails.hpp"
#include "session/store_error.hpp"

namespace session {

class StoreClock;

namespace detail {
// The settings of one pass forwards, which the store's typed readings
// build (store_reads.cpp).
struct ForwardPass;
// An Io failure, from errno or from the given code.
std::unexpected<SessionStoreError> io_failure();
std::unexpected<SessionStoreError> io_failure(int code);
}  // namespace detail

// What the lenient reader gives: the readable records in file order, and one
// text per skipped line, exactly as written to standard error:
// "Warning: Skipping corrupted session event at line {} in session {}: {}".
struct LenientEvents {
    std::vector<records::SessionEvent> events;
    std::vector<std::string> warnings;
};

// The storage root used when the front end names none: $TMPDIR (or /tmp when
// unset or empty) joined with "moradel_zaver_storage".
std::filesystem::path default_storage_root();

// A root in a shared temporary folder could be planted by another user. The
// default root is accepted only when it is absent (it is then created 0700),
// or a real folder (not a symbolic link) owned by this user and not writable
// by group or others; anything else is UnsafeStorageRoot. The store's
// constructors apply this to a root equal to default_storage_root(); the
// function takes the path so it can be checked anywhere.
StoreResult<void> check_private_storage_root(const std::filesystem::path& root);

// The title of a new session from its first message: the first line with
// white space collapsed, at most 32 characters ("New Chat" when empty).
std::string derive_session_title(std::string_view text);

// What a sync hook is asked to synchronise.
enum class SyncTarget : std::uint8_t {
    JournalData,  // fdatasync of events.jsonl after a durable append
    File,         // fsync of a new or replacing file (metadata, set-aside bytes)
    Directory,    // fsync of a folder after entries were added or renamed in it
};

// Performs one synchronisation of `fd`; returns 0 or an errno value. The
// default calls fdatasync (JournalData) or fsync, retrying on EINTR. Tests
// install their own to observe which synchronisations happen and when.
using SyncFunction = std::function<int(SyncTarget target, int fd)>;

class SessionStore {
public:
    // Creates "<root>/sessions" (and missing parents) 0700. Routine store:
    // appends are synchronised only when the caller asks.
    static StoreResult<SessionStore> open(const std::filesystem::path& root);
    // For reading only (the task-report export): makes nothing. The root
    // is refused as open refuses it, but a root or sessions folder that is
    // not there is left so, and holds no session (NotFound).
    static StoreResult<SessionStore> from_root(std::filesystem::path root);
    // Every append is synchronised, whatever the caller asks (benchmark mode).
    static StoreResult<SessionStore> new_durable(const std::filesystem::path& root);

    SessionStore(SessionStore&&) noexcept;
    SessionStore& operator=(SessionStore&&) noexcept;
    ~SessionStore();

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] bool durable_sync() const { return durable_sync_; }

    // ------------------------------------------------------------ journal
    // Appends one record with the next sequence number and returns it as
    // written. The line and its newline go out in one write; when `durable`
    // (or the store is durable) the journal's data is synchronised before
    // this returns, and nothing else is. The session's metadata must exist;
    // its updated_at moves at once in what the store reports, while
    // metadata.json is replaced later, off the append's path (see
    // session_cache.hpp). Appends to one store are serialised by its lock;
    // the next sequence number is remembered between appends and checked
    // against the journal's stamp, so an append reads no file but a stat.
    // An append that fails (its write, or its sync) cuts the journal back to
    // where it ended, so that nothing of its record stays to be read.
    StoreResult<records::SessionEvent> append_event(std::string_view session_id, std::string_view event_kind,
                                                    std::optional<std::string> turn_id, json::Value payload,
                                                    bool durable);
    StoreResult<records::SessionEvent> append_routine_event(std::string_view session_id, std::string_view event_kind,
                                                            std::optional<std::string> turn_id, json::Value payload);
    StoreResult<records::SessionEvent> append_durable_event(std::string_view session_id, std::string_view event_kind,
                                                            std::optional<std::string> turn_id, json::Value payload);
    // The same append, with `write_payload` writing the payload's value
    // straight into the journal line: for a payload as large as the
    // conversation, whose generic value would be several times the size of
    // its text. The record returned has a null payload.
    using PayloadWriter = std::function<void(json::Writer&)>;
    StoreResult<records::SessionEvent> append_written_event(std::string_view session_id, std::string_view event_kind,
                                                            std::optional<std::string> turn_id,
                                                            const PayloadWriter& write_payload, bool durable);

    // Several records of one session appended as one: consecutive
    // sequence numbers, one timestamp, every line in a single write and,
    // when `durable`, one synchronisation. Either all of them are in the
    // journal afterwards or none is. For a writer with several small
    // records ready at once, to whom a write per record costs more than
    // the records.
    struct WrittenRecord {
        std::string_view event_kind;
        std::string_view payload;  // the payload's JSON text, written as it is
        // When given, writes the payload in place of `payload`.
        const PayloadWriter* write_payload = nullptr;
    };
    StoreResult<void> append_written_records(std::string_view session_id, std::optional<std::string> turn_id,
                                             std::span<const WrittenRecord> records, bool durable);

    // While a hold lives, the store keeps the session's journal locked
    // between its appends to it, as well as open: an append then reads the
    // journal's status and writes, where it would otherwise also lock,
    // unlock and read the status again to remember it. Each append still
    // checks the size its last one left and looks afresh at a journal that
    // has another (a writer that ignored the lock, a file put in its place),
    // as every append does. The lock is let go when the last hold of the
    // session ends, and before the store's own repair or removal of the
    // journal. Meant for the length of a turn, which appends many records
    // in a short time: another process's append to the journal waits until
    // the hold ends, and none has any business there while this process
    // owns the storage root. Holds may overlap; each keeps the store alive.
    class JournalHold {
    public:
        JournalHold() = default;
        // A moved-from hold holds nothing (its store pointer is empty).
        JournalHold(JournalHold&& other) noexcept = default;
        JournalHold& operator=(JournalHold&& other) noexcept;
        JournalHold(const JournalHold&) = delete;
        JournalHold& operator=(const JournalHold&) = delete;
        ~JournalHold();

    private:
        friend class SessionStore;
        JournalHold(std::shared_ptr<SessionStore> store, std::string session_id)
            : store_(std::move(store)), session_id_(std::move(session_id)) {}
        void release();
        std::shared_ptr<SessionStore> store_;
        std::string session_id_;
    };
    [[nodiscard]] static JournalHold hold_journal(std::shared_ptr<SessionStore> store, std::string_view session_id);

    // Reads the session's journal forwards, strictly (StrictReading), in
    // one pass, handing each line it reads to the reading's reader.
    StoreResult<JournalRead> read_journal_strict(std::string_view session_id, const StrictReading& reading) const;
    // Reads the session's journal forwards, leniently (LenientReading), in
    // one pass, handing each line it reads to the reading's reader.
    StoreResult<JournalRead> read_journal_lenient(std::string_view session_id, const LenientReading& reading) const;
    // The same for a lenient reading whose pass is shared (SharedPass).
    StoreResult<JournalRead> read_journal_lenient(std::string_view session_id, const LenientReading& reading,
                                                  const SharedPass& shared) const;
    // Reads the session's journal forwards from its first line, leniently
    // and strictly in the same pass (BothReadings).
    StoreResult<JournalRead> read_journal_both(std::string_view session_id, const BothReadings& readings,
                                               const SharedPass& shared = {}) const;
    // Reads the session's journal backwards (BackwardReading) until its
    // reader is done or the first line was read.
    StoreResult<void> read_journal_backward(std::string_view session_id, const BackwardReading& reading) const;
    // The whole journal, read leniently: every readable record, and the
    // warnings, also written to standard error.
    StoreResult<LenientEvents> load_events(std::string_view session_id) const;
    // The whole journal, read strictly: every record, or the first
    // inconsistency.
    StoreResult<std::vector<records::SessionEvent>> load_events_verified(std::string_view session_id) const;
    // The bytes of the line at `place` (as a reading gave it), without its
    // line feed; an Io error when the journal no longer holds them.
    StoreResult<std::string> read_line_at(std::string_view session_id, const LinePlace& place) const;

    // A journal whose last bytes lack their line feed holds an append that
    // never reported success (the process died inside the write). Only the
    // store's owner repairs it: every append first, and start-up recovery
    // for every journal before it reads any. The bytes are copied to
    // "events.jsonl.torn-<unix ms>-<n>" beside the journal (created 0600,
    // synchronised together with the folder), and only then is the journal
    // cut back to its last complete line and synchronised; a warning is
    // logged. Nothing is deleted. Returns the path of the set-aside file, or
    // nothing when the journal was whole (or is missing). Takes the store's
    // append lock, so it never cuts into an append of this store.
    StoreResult<std::optional<std::filesystem::path>> set_aside_torn_tail(std::string_view session_id) const;
    // The same for the journal of every folder under "sessions", listed or
    // not. Returns how many journals ended in a torn tail, counting those
    // that could not be set aside (each logged): a record cut off may have
    // been the only one to name an attachment file. Fails only when the
    // sessions folder cannot be listed. With `seen`, what the check saw of
    // each journal it left as it was is noted there, for a listing in the
    // same request (list_sessions).
    StoreResult<std::uint64_t> set_aside_torn_tails(JournalTails* seen = nullptr) const;

    // ------------------------------------------------------------ metadata
    // The record as the store knows it: metadata.json, read again whenever
    // the file changed, with updated_at moved by appends not yet written
    // there, or taken from the journal's last record when that is newer.
    StoreResult<records::SessionMetadata> read_metadata(std::string_view session_id) const;
    StoreResult<records::SessionMetadata> load_metadata(std::string_view session_id) const {
        return read_metadata(session_id);
    }
    // Replaces the record of the session named by metadata.session_id
    // (creating its folder when missing): a uniquely named temporary file in
    // the session folder, synchronised, renamed over "metadata.json", then
    // the folder synchronised. Serialised with every other metadata change.
    StoreResult<void> write_metadata(const records::SessionMetadata& metadata) const;

    // Creates a session titled from `first_message_or_title` ("New Chat"
    // when absent) with status "active" and an empty journal. The folder and
    // the journal are created exclusively, never reusing an existing one.
    StoreResult<records::SessionMetadata> create_session(std::optional<std::string_view> first_message_or_title) const;
    // Every readable session, most recently changed first. The names of
    // the session folders are listed again only when the sessions folder
    // changed.
    StoreResult<std::vector<records::SessionMetadata>> list_sessions() const;
    // The same, reflecting every change made before `as_of` (later ones
    // may show too). A server answering a request passes the moment it read
    // it: what the sender changed before sending is then seen, and many
    // requests read together share one look at what changed.
    StoreResult<std::vector<records::SessionMetadata>> list_sessions(
        std::chrono::steady_clock::time_point as_of) const;
    // The same, right after set_aside_torn_tails(&seen) in the same
    // request: a journal still as it was seen then is not read again for
    // its last record time.
    StoreResult<std::vector<records::SessionMetadata>> list_sessions(const JournalTails& seen) const;
    StoreResult<records::SessionMetadata> rename_session(std::string_view session_id, std::string new_title) const;
    // Removes the session's folder with everything in it; an id without a
    // folder is a success.
    StoreResult<void> delete_session(std::string_view session_id) const;
    StoreResult<records::SessionMetadata> set_status(std::string_view session_id, records::SessionStatus status) const;
    StoreResult<records::SessionMetadata> set_max_context_tokens(std::string_view session_id,
                                                                 std::optional<std::uint64_t> budget) const;

    // ------------------------------------------------------------ testing
    // Replaces the synchronisation calls; nullptr restores the default.
    void set_sync_function_for_testing(SyncFunction sync);
    // Stops watching the root for changes (inotify): what the store
    // remembers is then checked against each file's stamp, as it is where
    // inotify is unavailable.
    void stop_watching_for_testing();
    // Replaces the clock the store reads (store_clock.hpp); nullptr restores
    // the real one. The clock must outlive the store.
    void set_clock_for_testing(const StoreClock* clock);

private:
    // What the store remembers between calls (session_cache.hpp) and its
    // append lock; defined in store_io.hpp.
    class State;

    SessionStore(std::filesystem::path root, bool durable_sync);
    static StoreResult<SessionStore> open_with(std::filesystem::path root, bool durable_sync);

    [[nodiscard]] int sync(SyncTarget target, int fd) const;
    [[nodiscard]] SyncFunction sync_function() const;
    StoreResult<std::optional<std::filesystem::path>> set_aside_torn_tail_locked(std::string_view session_id,
                                                                                 int journal_fd) const;
    // Ends one hold of the session's journal; the last one unlocks it.
    void end_journal_hold(std::string_view session_id);
    // An append of either kind: `write_payload`, when given, writes the
    // payload in place of `payload`.
    StoreResult<records::SessionEvent> append_record(std::string_view session_id, std::string_view event_kind,
                                                     std::optional<std::string> turn_id, json::Value payload,
                                                     const PayloadWriter* write_payload, bool durable);
    // The append itself, alone among appends: `records` as records of
    // `event`'s session and turn, numbered on from the journal's next
    // number, all stamped now, their lines written through `line_buffer`.
    // Leaves `event` as the last record written, payload aside.
    StoreResult<void> append_alone(records::SessionEvent& event, std::span<const WrittenRecord> records, bool durable,
                                   std::string& line_buffer, std::chrono::steady_clock::time_point call_start);
    // The one pass forwards every reading forwards runs on.
    StoreResult<JournalRead> read_forward(std::string_view session_id, const detail::ForwardPass& pass,
                                          const SharedPass& shared) const;
    // Reads the record, changes it and replaces its file (synchronised).
    StoreResult<records::SessionMetadata> update_metadata(
        std::string_view session_id, const std::function<void(records::SessionMetadata&)>& change) const;

    std::filesystem::path root_;
    bool durable_sync_ = false;
    SyncFunction sync_;
    std::unique_ptr<State> state_;
};

}  // namespace session
