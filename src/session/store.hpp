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
//   store->read_journal(meta->session_id, query);              // what a caller wants of it (JournalQuery)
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

#include "json/error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "platform/io_error.hpp"
#include "records/enums.hpp"
#include "platform/file_stamp.hpp"
#include "platform/file_view.hpp"
#include "records/session_records.hpp"
#include "session/journal_tails.hpp"

namespace session {

class StoreClock;

enum class SessionStoreErrorKind : std::uint8_t {
    Io,                  // "I/O error: {}"
    Serialization,       // "Serialization error: {}"
    NotFound,            // "Session not found: {}"
    UnsupportedVersion,  // "Unsupported session format version: {}"
    CorruptedEventLog,   // "Corrupted session event log: {}"
    CorruptedMetadata,   // "Corrupted session metadata: {}"
    UnsafeStorageRoot,   // "Refusing unsafe storage root: {}"
};

struct SessionStoreError {
    SessionStoreErrorKind kind = SessionStoreErrorKind::Io;
    // Io: the system's error text; Serialization: the JSON error text;
    // NotFound: the session id asked for; UnsupportedVersion: the version in
    // decimal; the others: a description of the damage or the danger.
    std::string detail;
    std::optional<platform::IoError> io;  // the errno behind an Io error, when there was one
    std::uint32_t version = 0;            // UnsupportedVersion only

    [[nodiscard]] std::string to_string() const;

    static SessionStoreError from_io(platform::IoError error);
    static SessionStoreError io_text(std::string text);
    static SessionStoreError serialization(std::string text);
    static SessionStoreError not_found(std::string_view session_id);
    static SessionStoreError unsupported_version(std::uint32_t version);
    static SessionStoreError corrupted_event_log(std::string text);
    static SessionStoreError corrupted_metadata(std::string text);
    static SessionStoreError unsafe_storage_root(std::string text);

    friend bool operator==(const SessionStoreError&, const SessionStoreError&) = default;
};

template <class T>
using StoreResult = std::expected<T, SessionStoreError>;

namespace detail {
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

// What the strict reader checks of each record beyond its JSON form.
struct RecordIdentity {
    std::uint64_t seq_num = 0;
    std::uint32_t format_version = 0;
    std::string_view session_id;
};

// Where a journal line lies.
struct LinePlace {
    std::uint64_t offset = 0;  // of its first byte
    std::size_t length = 0;    // without its line feed
    std::size_t number = 0;    // counting from 1
};

// Where a reading of a journal stopped, so that a later one can read only
// the lines appended since. A journal only grows, but a file can still be
// replaced, cut or rewritten behind the store: a reading goes on from a
// mark only while the journal is the same file (device and inode), no
// shorter than it was, changed only if it grew (a stamp taken too close to
// a change cannot tell a rewrite of the same size apart), and the line
// feed that ended the last line read is still there. Bytes after the last
// line feed (a torn tail) are never part of a mark: each reading reads and
// warns about them anew.
struct JournalMark {
    platform::FileStamp stamp;  // of the journal when the reading began
    std::int64_t taken_ns = 0;  // when that stamp was taken
    LinePlace last;             // the last whole line read; number 0: none yet
    // Set by each reading: whether it went on from the mark (else it read
    // nothing, when the mark had a line, or the whole journal, when not),
    // and how many warnings it gave for whole lines (the torn tail's not
    // counted).
    bool resumed = false;
    std::size_t line_warnings = 0;
};

// The journal a lenient reading reads, viewed as it stood when the reading
// began, and the line being handed on: a reader that keeps texts of its
// lines shares them from the view instead of copying them. The store only
// appends to a journal and cuts back at most bytes after its last line
// feed, which no line handed on lies in, or the record of an append that
// failed, to where the journal ended just before it: past every line handed
// on earlier. So what is shared stays readable.
struct JournalViewed {
    std::optional<platform::FileView> view;  // nothing: the journal could not be viewed
    std::string_view line;                   // the line handed on, as handed on
    std::uint64_t line_offset = 0;           // where its first byte lies in the journal

    // The bytes of `text`, part of `line`, from the view; nothing when they
    // are not part of it or the view does not reach them.
    [[nodiscard]] std::shared_ptr<const char> share(std::string_view text) const;
};

// A verdict on an event kind, as it shows in a line's first bytes or as a
// record gives it: whether a reading wants records of that kind.
using KindTest = bool (*)(std::string_view kind);

// One journal line as a reading hands it on: its text without its line
// feed (a lenient reading leaves out a carriage return before it too), its
// place (numbered from 1 going forwards; 0 going backwards, where numbers
// are not known), and the journal's size when the reading began.
struct JournalLine {
    std::string_view text;
    LinePlace place;
    std::size_t journal_bytes = 0;
};

// What a reader made of a line: for a strict reading, the fields the strict
// checks read (RecordIdentity); `done` ends the reading after this line.
struct LineRead {
    RecordIdentity identity;
    bool done = false;
};
// Reads one line for its caller, keeping what it needs, or gives back the
// JSON error for which the line is judged damaged.
using LineReader = std::function<std::expected<LineRead, json::Error>(const JournalLine& line)>;
// Of a line whose kind shows in its first bytes (line_kind.hpp), whether a
// reading reads it; seen before anything else is done with the line.
using LineWanted = std::function<bool(std::string_view kind, const JournalLine& line)>;

// Which lines a reading reads; the others are passed over unread, with no
// verdict and no warning. A line whose kind shows in its first bytes is
// read when `kinds` names its kind and `wanted` takes it (each when given);
// a line whose kind does not show must be parsed to be judged, so these
// take it. Of all those, with a `needle`, only the lines that may name it
// (may_name: the needle's bytes or a backslash) are read.
struct LineChoice {
    KindTest kinds = nullptr;
    LineWanted wanted;
    std::string needle;
};

// How a reading judges the lines it reads.
enum class Judgement : std::uint8_t {
    // Every readable record in file order; a damaged line is skipped with the
    // warning "Warning: Skipping corrupted session event at line {} in
    // session {}: {}" (on standard error, and returned). Fails only on a
    // missing journal (NotFound), an unreadable one, or a line it reads
    // that is not UTF-8 (Io).
    Lenient,
    // Every record it reads, or the first inconsistency as
    // CorruptedEventLog (blank line, invalid JSON, another session's
    // record, a sequence number other than the line's number, a format
    // version other than 0 or 1), judged before the reader sees the next.
    Strict,
    // Each line's bytes as they stand, judged by nothing: for a reading of
    // a line whose place an earlier reading gave.
    Bytes,
};

// One reading of a pass over a journal: how it judges, which lines it
// reads, and what reads each.
struct JournalReading {
    Judgement judgement = Judgement::Lenient;
    LineChoice lines;
    LineReader read;
    // Of a lenient reading forwards: `read` accepts only lines that are
    // UTF-8, having looked at every byte as a JSON reader does (outside its
    // strings JSON is ASCII). A line is then checked for UTF-8 only when
    // `read` refuses it, before its warning, rather than every line before
    // it is read: the verdicts are the same, and the common line is looked
    // at once.
    bool read_proves_utf8 = false;
};

// What a caller wants of a journal, read in one pass by
// SessionStore::read_journal. Both readings only read: a journal's last
// bytes that lack their line feed (a torn tail) are warned about as a
// damaged line and left where they are.
struct JournalQuery {
    // Where the reading starts: after the line at `after` (a place an
    // earlier reading gave, such as the last checkpoint's), from the first
    // line when its number is 0; or going on from `mark` (JournalMark),
    // which is moved to where the reading stopped, and after a failure is
    // not one to go on from. A mark without a line starts as `after` says.
    LinePlace after;
    JournalMark* mark = nullptr;
    // Backwards: from the last line that has its line feed towards the
    // first, leniently, until the reader is done; a line the reader
    // refuses is passed over without a warning (its number is not known
    // here: a reading forwards warns about it).
    enum class Direction : bool { Forward, Backward };
    Direction direction = Direction::Forward;
    JournalReading reading;
    // A strict reading made in the same pass as a lenient `reading` from
    // the first line: each line it chooses (seen whole, before any other
    // look at it) is checked as a strict reading checks it, and its failure
    // ends both. A failure of the lenient reading alone (a line that is not
    // UTF-8) ends only that one, and is given in JournalRead, so the strict
    // one still judges every line it chooses.
    const JournalReading* alongside = nullptr;

    // Of a lenient reading forwards: whether its warnings are written to
    // standard error too (Keep: for a journal read a second time, whose
    // warnings were written once); with Keep, `kinds_read_before` names the
    // kinds the earlier reading read, and the warnings of the lines it
    // passed over are written now.
    enum class Warnings : bool { Write, Keep };
    Warnings warnings = Warnings::Write;
    KindTest kinds_read_before = nullptr;
    // Of a lenient reading forwards: the kinds of lines it reads for a use
    // that may yet be dropped, such as a replay made before it is known to
    // be needed. A damaged line of these kinds is warned about in
    // JournalRead::apart only, never written; one that is not UTF-8 ends
    // only the reading of these kinds, its failure given there too.
    KindTest apart = nullptr;
    // Set to the journal viewed, and to each line as it is handed on.
    JournalViewed* viewed = nullptr;
    // When given, the reading reads no byte at or past this offset, and the
    // bytes before it after their last line feed are its torn tail;
    // kJournalEnd there: the journal's size when the reading begins, which
    // is set here. Two readings with one end see the same lines, however
    // much the journal grew between them.
    std::uint64_t* end = nullptr;
    static constexpr std::uint64_t kJournalEnd = UINT64_MAX;
};

// What a reading gives besides what its reader kept.
struct JournalRead {
    // Of a lenient reading: one text per skipped line, as written.
    std::vector<std::string> warnings;
    // With a strict reading alongside: the lenient reading's own failure.
    std::optional<SessionStoreError> lenient_failure;
    // The last line the lenient reading came to, read or passed over
    // (`after` when none).
    LinePlace last;
    // Of the lines of the kinds JournalQuery::apart names.
    struct Apart {
        std::vector<std::string> warnings;
        std::optional<SessionStoreError> failure;
    };
    Apart apart;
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

    // Reads the session's journal as `query` says (JournalQuery), in one
    // pass, handing each line it reads to the query's readers.
    StoreResult<JournalRead> read_journal(std::string_view session_id, const JournalQuery& query) const;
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
    // Reads the record, changes it and replaces its file (synchronised).
    StoreResult<records::SessionMetadata> update_metadata(
        std::string_view session_id, const std::function<void(records::SessionMetadata&)>& change) const;

    std::filesystem::path root_;
    bool durable_sync_ = false;
    SyncFunction sync_;
    std::unique_ptr<State> state_;
};

}  // namespace session
