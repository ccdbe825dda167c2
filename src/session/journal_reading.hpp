#pragma once
// How a journal is read: what a caller asks of a reading (where from, which
// lines, how each is judged, what reads it), what each line is handed on
// as, and what a reading gives back. The store runs them all over one line
// loop (SessionStore::read_journal_strict, read_journal_lenient,
// read_journal_both and read_journal_backward, store.hpp).
//
//   session::LenientReading lenient;                            // forwards
//   lenient.reading.lines.kinds = &is_steering;                 // only these kinds
//   lenient.reading.read = [&](const JournalLine& line) -> std::expected<AfterLine, json::Error> { ... };
//   auto read = store.read_journal_lenient(session_id, lenient);  // read->warnings: the lines skipped
//
//   session::BackwardReading latest;                    // from the end, until AfterLine::EndReading
//   store.read_journal_backward(session_id, latest);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "platform/file_stamp.hpp"
#include "platform/file_view.hpp"
#include "session/store_error.hpp"

namespace session {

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
    // Set by each reading that gives the mark back: whether it went on from
    // the mark (else it read nothing, when the mark had a line, or the whole
    // journal, when not), and how many warnings it gave for whole lines
    // (the torn tail's not counted).
    bool resumed = false;
    std::size_t line_warnings = 0;
};

// A verdict on an event kind, as it shows in a line's first bytes or as a
// record gives it: whether a reading wants records of that kind.
using KindTest = bool (*)(std::string_view kind);

// One journal line as a reading hands it on: its text without its line
// feed (a lenient reading leaves out a carriage return before it too), its
// place (numbered from 1 going forwards; 0 going backwards, where numbers
// are not known), the journal's size when the reading began, and the
// journal viewed as it stood then, when the reading was asked to view it
// (SharedPass::view) and it could be.
struct JournalLine {
    std::string_view text;
    LinePlace place;
    std::size_t journal_bytes = 0;
    const platform::FileView* view = nullptr;

    // The bytes of `part`, part of `text`, shared from the view, for a
    // reader that keeps texts of its lines: nothing when they are not part
    // of the text or there is no view that reaches them. The store only
    // appends to a journal and cuts back at most bytes after its last line
    // feed, which no line handed on lies in, or the record of an append
    // that failed, to where the journal ended just before it: past every
    // line handed on earlier. So what is shared stays readable.
    [[nodiscard]] std::shared_ptr<const char> share(std::string_view part) const;
};

// Reads one line of a strict reading for its caller, keeping what it needs,
// and gives back the fields of its record the strict checks judge, or the
// JSON error for which the line is judged damaged. A strict reading reads
// every line it chooses, to its end.
using StrictLineReader = std::function<std::expected<RecordIdentity, json::Error>(const JournalLine& line)>;
// What the reader of a reading that may end early (lenient, backward) says
// after a line it read.
enum class AfterLine : std::uint8_t {
    ReadOn,      // the reading goes on to the next line
    EndReading,  // the reading ends after this line
};
// Reads one line of such a reading for its caller, keeping what it needs,
// or gives back the JSON error for which the line is judged damaged.
using LineReader = std::function<std::expected<AfterLine, json::Error>(const JournalLine& line)>;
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

// Which lines a lenient reading forwards reads and what reads each.
struct JournalReading {
    LineChoice lines;
    LineReader read;
};

// Which lines a strict reading reads and what reads each: alone
// (StrictReading) or beside a lenient reading in one pass (BothReadings).
struct StrictJournalReading {
    LineChoice lines;
    StrictLineReader read;
};

// Given as a reading's end (JournalSpan::end): the
// journal's size when the reading begins, which the reading gives back
// (JournalRead::end).
inline constexpr std::uint64_t kJournalEnd = UINT64_MAX;

// Where a reading forwards starts and stops. Every reading only reads: a
// journal's last bytes that lack their line feed (a torn tail) are warned
// about as a damaged line and left where they are.
struct JournalSpan {
    // Where the reading starts: after the line at `after` (a place an
    // earlier reading gave, such as the last checkpoint's), from the first
    // line when its number is 0; or going on from `mark` (JournalMark),
    // which the reading gives back moved to where it stopped
    // (JournalRead::mark). A mark without a line starts as `after` says.
    LinePlace after;
    std::optional<JournalMark> mark;
    // When given, the reading reads no byte at or past this offset, and the
    // bytes before it after their last line feed are its torn tail;
    // kJournalEnd: the journal's size when the reading begins. Two readings
    // with one end see the same lines, however much the journal grew
    // between them.
    std::optional<std::uint64_t> end;
};

// A reading forwards that gives every record it reads, or the first
// inconsistency as CorruptedEventLog (blank line, invalid JSON, another
// session's record, a sequence number other than the line's number, a
// format version other than 0 or 1), judged before the reader sees the
// next. Read by SessionStore::read_journal_strict.
struct StrictReading {
    JournalSpan span;
    StrictJournalReading reading;
};

// Which of a lenient reading's warnings it writes to standard error too;
// it returns every one (JournalRead::warnings).
class WarningsWritten {
public:
    // Every one.
    static const WarningsWritten Write;
    // None: for a journal read a second time, whose warnings were written
    // once, or whose caller writes them.
    static const WarningsWritten Keep;
    // Those of the lines whose kinds show and are not `kinds_read_before`:
    // an earlier reading read the lines of those kinds and wrote their
    // warnings then, and passed over the others.
    static constexpr WarningsWritten keep_those_of(KindTest kinds_read_before) {
        return WarningsWritten(false, kinds_read_before);
    }

    // Whether the warning about a line is written, `kind` being its kind
    // when that shows (nothing for a torn tail).
    [[nodiscard]] bool writes(std::optional<std::string_view> kind) const {
        if (all_) return true;
        return kind && kinds_read_before_ != nullptr && !kinds_read_before_(*kind);
    }
    // Whether writes() looks at a line's kind.
    [[nodiscard]] bool looks_at_kind() const { return kinds_read_before_ != nullptr; }

private:
    constexpr WarningsWritten(bool all, KindTest kinds_read_before)
        : all_(all), kinds_read_before_(kinds_read_before) {}

    bool all_;
    KindTest kinds_read_before_;
};
inline constexpr WarningsWritten WarningsWritten::Write{true, nullptr};
inline constexpr WarningsWritten WarningsWritten::Keep{false, nullptr};

// How a lenient reading reads the lines it comes to, wherever it starts: it
// gives every readable record in file order; a damaged line is skipped with
// the warning "Warning: Skipping corrupted session event at line {} in
// session {}: {}" (returned, and written as `warnings` says). It fails only
// on a missing journal (NotFound), an unreadable one, or a line it reads
// that is not UTF-8 (Io).
struct LenientLines {
    JournalReading reading;
    // Whether `reading.read` accepts only lines that are UTF-8, having
    // looked at every byte as a JSON reader does (outside its strings JSON
    // is ASCII). A line is then checked for UTF-8 only when the reader
    // refuses it, before its warning, rather than every line before it is
    // read: the verdicts are the same, and the common line is looked at
    // once.
    bool read_proves_utf8 = false;
    using Warnings = WarningsWritten;
    Warnings warnings = Warnings::Write;
};

// A lenient reading forwards from where `span` says. Read by
// SessionStore::read_journal_lenient, alone or with what it shares
// (SharedPass).
struct LenientReading : LenientLines {
    JournalSpan span;
};

// A lenient reading and a strict one made in the same pass, both from the
// first line to the journal's end: for a turn about to start, which checks
// its journal strictly while it reads it. Each line `strict` chooses (seen
// whole, before any other look at it) is checked as a strict reading
// checks it, and its failure ends both. A failure of the lenient reading
// alone (a line that is not UTF-8) ends only that one, and is given in
// JournalRead::lenient_failure, so the strict one still judges every line
// it chooses. Read by SessionStore::read_journal_both.
struct BothReadings {
    LenientLines lenient;
    StrictJournalReading strict;
};

// What a lenient reading forwards shares its pass with: for the readings
// a turn's start and a context restore make, which read one journal once
// for several uses. Given to SessionStore::read_journal_lenient and
// read_journal_both.
struct SharedPass {
    // The kinds of lines the reading reads for a use that may yet be
    // dropped, such as a replay made before it is known to be needed. A
    // damaged line of these kinds is warned about in JournalRead::apart
    // only, never written; one that is not UTF-8 ends only the reading of
    // these kinds, its failure given there too.
    KindTest apart = nullptr;
    // Whether the journal is viewed as it stands when the reading begins,
    // for the reader to share the texts of the lines handed on from it
    // (JournalLine::share) instead of copying them.
    bool view = false;
};

// What SessionStore::read_journal_backward reads: from the last line that
// has its line feed towards the first, leniently, until the reader ends
// the reading (AfterLine::EndReading). A line the reader refuses is passed
// over without a warning (its number is not known here: a reading forwards
// warns about it); a line it chooses that is not UTF-8 fails the reading
// (Io).
struct BackwardReading {
    LineChoice lines;
    LineReader read;
};

// What a reading gives besides what its reader kept.
struct JournalRead {
    // Of a lenient reading: one text per skipped line, as written.
    std::vector<std::string> warnings;
    // Of both readings in one pass: the lenient reading's own failure.
    std::optional<SessionStoreError> lenient_failure;
    // The last line the lenient reading came to, read or passed over
    // (`after` when none).
    LinePlace last;
    // Of the lines of the kinds SharedPass::apart names.
    struct Apart {
        std::vector<std::string> warnings;
        std::optional<SessionStoreError> failure;
    };
    Apart apart;
    // The reading's mark, moved to where it stopped; nothing when it had
    // none. A reading that fails gives none back: where it
    // stopped is not a place to go on from.
    std::optional<JournalMark> mark;
    // With an end of kJournalEnd: the journal's size when the reading
    // began, at which it stopped; else the reading's end, if any. Nothing
    // when the reading's mark could not go on (the reading read nothing).
    std::optional<std::uint64_t> end;
};

}  // namespace session
