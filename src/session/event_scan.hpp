#pragma once
// Reading journal lines when little of each record is needed. Start-up
// checks every line of every journal strictly and looks for the attachment
// files their payloads name, but reads the payloads of a few kinds only: a
// generic value built for every payload, to be dropped at once, cost a
// third of start-up's time.
//
//   session::EventScanner scanner([](std::string_view kind) { return kind == "turn_started"; });
//   auto identity = scanner.read(line, &references);  // as json::parse<SessionEvent> judges the line
//   if (identity && keep(scanner.kind())) kept.push_back(scanner.take_event());

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/skim.hpp"
#include "json/value.hpp"
#include "records/session_records.hpp"
#include "session/attachment_cleanup.hpp"
#include "session/kept_record.hpp"
#include "session/store.hpp"

namespace session {

// Whether a payload member of this key is wanted.
using MemberWanted = bool (*)(std::string_view key);

// Verdicts about event kinds (or payload keys), each worked out once: a
// journal repeats a few. Past the first few, a kind is judged each time it
// comes, so a journal of ever new kinds costs no more memory.
template <class Verdict>
class RememberedKinds {
public:
    template <class Judge>
    Verdict of(std::string_view kind, Judge&& judge) {
        // Found by a hash of the length and the first eight bytes, which
        // mostly tell kinds apart, then compared eight bytes at a time.
        // Every kind is looked up once a line, where a call to memcmp or a
        // walk along the list would cost more than the rest.
        const std::uint64_t head = head_of(kind);
        std::size_t at = bucket_of(head, kind.size());
        for (;; at = (at + 1) % kBuckets) {
            const std::uint8_t index = buckets_[at];
            if (index == 0) break;
            const Known& known = known_[index - 1U];
            if (known.head == head && known.kind.size() == kind.size() &&
                json::same_bytes(known.kind.data(), kind.data(), kind.size())) {
                return known.verdict;
            }
        }
        Verdict verdict = judge(kind);
        if (known_.size() < kRemembered) {
            known_.push_back(Known{std::string(kind), head, verdict});
            buckets_[at] = static_cast<std::uint8_t>(known_.size());
        }
        return verdict;
    }

private:
    struct Known {
        std::string kind;
        std::uint64_t head = 0;
        Verdict verdict;
    };
    // The first eight bytes as a number, zeros after a shorter name's end.
    // A short name is put together from loads of its own bytes: copying
    // it into a number through memory would stall the load that follows
    // (the copy's small stores cannot be forwarded to one wide load), and
    // short member keys are looked up for every member of a record.
    static std::uint64_t head_of(std::string_view kind) {
        const char* p = kind.data();
        const std::size_t n = kind.size();
        const auto load = [](const char* at, auto width) {
            decltype(width) v;
            std::memcpy(&v, at, sizeof v);
            return static_cast<std::uint64_t>(v);
        };
        if (n >= 8) return load(p, std::uint64_t{});
        if (n >= 4) return load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{}) << ((n - 4) * 8);
        if (n == 0) return 0;
        return load(p, std::uint8_t{}) | load(p + n / 2, std::uint8_t{}) << (n / 2 * 8) |
               load(p + n - 1, std::uint8_t{}) << ((n - 1) * 8);
    }
    static std::size_t bucket_of(std::uint64_t head, std::size_t size) {
        return static_cast<std::size_t>(((head ^ size) * 0x9E3779B97F4A7C15ULL) >> 58) % kBuckets;
    }
    static constexpr std::size_t kRemembered = 32;
    // Twice as many buckets as kinds: a probe always meets an empty one.
    static constexpr std::size_t kBuckets = 64;
    std::vector<Known> known_;
    std::array<std::uint8_t, kBuckets> buckets_{};  // index in known_ + 1; 0: empty
};

// An event kind read from a line; `read` tells a kind that was given from
// one that was not (yet).
struct ScannedKind {
    std::string text;
    bool read = false;
};

// Where the results of a tool exchange stand in its journal line, when
// their bytes are what the writer makes of them (json::compact_form_length).
// A reader that keeps each result as its compact text copies these bytes
// once, instead of building the result's tree and writing it back: most of
// a long session's journal is such results.
struct WrittenResults {
    // One for each element of the payload's "observations" array, in order:
    // its result's bytes, whose "content" member is then left null in the
    // payload; empty where the result was built as a value.
    std::vector<std::string_view> texts;
};

// A payload read from a line: its value when wanted, else only scanned.
struct ScannedPayload {
    json::Value value;
    bool built = false;
    // Set by the scanner for each line.
    const ScannedKind* kind = nullptr;
    KindTest wanted = nullptr;
    KindTest top_level_only = nullptr;  // nothing: every wanted payload whole
    MemberWanted top_level_members = nullptr;  // nothing: every top-level member
    // The two verdicts above for the kind, when the scanner worked them out
    // before the payload.
    bool judged = false;
    bool judged_wanted = false;
    bool judged_top_level = false;
    ReferencedAttachments* references = nullptr;  // nothing: not looked for
    // Where a payload read with its top-level members only goes, when set,
    // instead of `value`; `in_members` says it went there.
    PayloadMembers* members = nullptr;
    bool in_members = false;
    // Where a "tool_exchange" payload, built whole, notes its results in the
    // writer's form (not when references are looked for: they may be in a
    // result); cleared for each line.
    WrittenResults* results = nullptr;
    // top_level_members' verdicts, for a skim that asks one a member.
    RememberedKinds<bool> kept_members;
};

// A journal line read by the scanner: records::SessionEvent with the same
// fields, so that the JSON reader judges a line exactly as it judges one
// read into that record.
struct ScannedEvent {
    std::uint64_t seq_num = 0;
    std::uint32_t format_version = 0;
    ScannedKind event_kind;
    std::string session_id;
    std::optional<std::string> turn_id;
    std::uint64_t timestamp = 0;
    ScannedPayload payload;
};

class EventScanner {
public:
    explicit EventScanner(KindTest wanted, KindTest top_level_only = nullptr,
                          MemberWanted top_level_members = nullptr)
        : wanted_(wanted), top_level_only_(top_level_only), top_level_members_(top_level_members) {}

    // Reads one journal line. The verdict, and on failure the error text,
    // are those of json::parse<records::SessionEvent>. Every managed
    // attachment file the payload names is added to `references`, when
    // given (as collect_attachment_file_references finds them). The payload
    // is built when the kind is wanted, or when the line gives it before its
    // kind. A wanted payload of a kind `top_level_only` names is built with
    // its top-level members only, every object or array among them standing
    // as null: what a reader of its top-level texts and numbers sees of it
    // is the same, and the rest is never allocated; with
    // `top_level_members`, only the members it names are kept at all. The
    // identity's text lives in this scanner until the next call.
    std::expected<RecordIdentity, json::Error> read(std::string_view line, ReferencedAttachments* references);

    // The last line's kind, and its record: the payload is null unless it
    // was built. take_event() moves the kind, turn id and payload out of
    // the scanner.
    [[nodiscard]] const std::string& kind() const { return event_.event_kind.text; }
    [[nodiscard]] bool payload_built() const { return event_.payload.built; }
    // The last line's record but its payload and session id; it views the
    // scanner's texts, valid until the next call.
    [[nodiscard]] RecordHead head() const {
        return RecordHead{event_.event_kind.text, event_.turn_id ? &*event_.turn_id : nullptr, event_.seq_num,
                          event_.format_version, event_.timestamp};
    }
    // The last line's payload as built: null unless it was. take_payload()
    // moves it out of the scanner.
    [[nodiscard]] const json::Value& payload() const { return event_.payload.value; }
    [[nodiscard]] json::Value take_payload() { return std::move(event_.payload.value); }

    // From now on, a payload of a kind `top_level_only` names is read into
    // `members` (which must outlive the scanner's use of it), not built;
    // members_read() tells the lines whose payload went there.
    void keep_top_level_in(PayloadMembers* members) { members_ = members; }
    [[nodiscard]] bool members_read() const { return event_.payload.in_members; }
    // From now on, the results of a "tool_exchange" payload that are in the
    // writer's form are noted in `results` (which must outlive the scanner's
    // use of it), each left null in the payload: a reader of the payload
    // takes them from there, while the line is still in hand.
    void keep_results_in(WrittenResults* results) { results_ = results; }
    // From now on, kind_kept() tells whether `kept` names the last line's
    // kind. It is judged with the scanner's own verdicts on the kind, so a
    // reader that keeps the records of some kinds looks each line's kind up
    // once, not twice.
    void judge_kept_kinds(KindTest kept) { kept_ = kept; }
    [[nodiscard]] bool kind_kept() const { return kind_kept_; }
    [[nodiscard]] records::SessionEvent take_event();
    // The same with the session id left empty, for a reader that knows the
    // journal's own id and never reads the record's: one allocation fewer
    // for every record kept.
    [[nodiscard]] records::SessionEvent take_event_without_session_id();

private:
    // Reads a line as the journal writer lays it out (the record's keys in
    // declaration order, no white space, ids without escapes): the fields
    // before the payload are skimmed, the payload read as the record reader
    // reads it. What it accepts, the record reader accepts alike. False when
    // the line is laid out otherwise, the skim is not sure or the payload
    // has a fault; the line is then read anew by the record reader, which
    // words the fault.
    bool read_in_writer_layout(std::string_view line);

    // Sets the payload's verdicts for `kind`, worked out once per kind.
    void judge_kind(std::string_view kind);

    // Sets every part of the scanner's state that one line's reading
    // changes as it stands before any reading, so that a line, and a second
    // reading of a line the first could not finish, owe nothing to the
    // reading before.
    void start_line(ReferencedAttachments* references);

    KindTest wanted_;
    KindTest top_level_only_;
    MemberWanted top_level_members_;
    PayloadMembers* members_ = nullptr;
    WrittenResults* results_ = nullptr;
    KindTest kept_ = nullptr;
    bool kind_kept_ = false;
    struct KindVerdict {
        bool wanted = false;
        bool top_level = false;
        bool kept = false;
    };
    RememberedKinds<KindVerdict> verdicts_;
    // One record for every line, so that its texts keep their room.
    ScannedEvent event_;
};

// Whether the records handed on carry their session id. A reader of one
// journal that never looks at it leaves it empty: a copy of it for every
// record kept is an allocation each, tens of thousands in a long session.
enum class RecordSessionIds : std::uint8_t { Kept, Left };

// Takes a record a reading kept, with the line it was read from.
using RecordTaker = std::function<void(records::SessionEvent event, const JournalLine& line)>;

// The reader of a journal's lines that read_records makes, for a strict
// reading (StrictLineReader: each line's record identity) or for a lenient
// one (LineReader: it reads on to the reading's end).
class RecordsReader {
public:
    struct Records;
    explicit RecordsReader(std::shared_ptr<Records> records) : records_(std::move(records)) {}

    // Implicit on purpose: a reading's reader is set to it as to any other.
    operator StrictLineReader() const;  // NOLINT
    operator LineReader() const;        // NOLINT

private:
    std::shared_ptr<Records> records_;
};

// A reader of a journal's lines that hands the records of the
// kinds `kept` names to `take` as soon as they are read, with their
// payloads built for the kinds `payloads` names (null for the others);
// every other record is let go as soon as it is read. Each line is judged
// as json::parse<records::SessionEvent> judges it, so a strict or lenient
// reading gives the verdicts and errors it would give reading whole
// records. With `results`, a tool exchange's results in the writer's form
// are noted there when its record is taken (EventScanner::keep_results_in).
RecordsReader read_records(KindTest kept, KindTest payloads, RecordTaker take, WrittenResults* results = nullptr,
                           RecordSessionIds ids = RecordSessionIds::Kept);

}  // namespace session
