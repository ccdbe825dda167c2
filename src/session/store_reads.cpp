// The store's one way to read a journal: read_journal_strict,
// read_journal_lenient and read_journal_both run their readings over one
// line loop forwards (SessionStore::read_forward), which judges each line
// leniently, strictly, both at once, or not at all (the store's own reading
// of a line's bytes); read_journal_backward runs a BackwardReading over the
// same lines from the journal's end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string.h>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "platform/stderr_lines.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "session/line_kind.hpp"
#include "session/paths.hpp"
#include "session/store.hpp"
#include "session/store_io.hpp"

namespace session {

using records::SessionEvent;
namespace fs = std::filesystem;

namespace detail {

// How a pass forwards judges the lines it reads.
enum class PassJudgement : std::uint8_t {
    Lenient,  // LenientReading
    Strict,   // StrictReading
    // Each line's bytes as they stand, judged by nothing: for a reading of
    // a line whose place an earlier reading gave (read_line_at).
    Bytes,
};

// What a pass forwards is asked: the settings of a StrictReading, a
// LenientReading or BothReadings, or of the store's reading of a line's
// bytes. What a judgement does not honour keeps its default.
struct ForwardPass {
    PassJudgement judgement = PassJudgement::Lenient;
    const JournalSpan& span;
    // What reads the lines of a lenient reading, or the bytes reading.
    const JournalReading* reading = nullptr;
    // What reads the lines of a strict reading: alone, or beside the
    // lenient reading in the same pass (BothReadings).
    const StrictJournalReading* strict = nullptr;
    bool read_proves_utf8 = false;
    WarningsWritten warnings = WarningsWritten::Write;
};

}  // namespace detail

namespace {

using detail::ForwardPass;
using detail::PassJudgement;
using detail::io_failure;
using detail::utf8_failure_text;

// The pass of a lenient reading of `lines` over `span`, with `strict`
// alongside when given.
ForwardPass lenient_pass(const LenientLines& lines, const JournalSpan& span,
                         const StrictJournalReading* strict = nullptr) {
    return ForwardPass{.judgement = PassJudgement::Lenient,
                       .span = span,
                       .reading = &lines.reading,
                       .strict = strict,
                       .read_proves_utf8 = lines.read_proves_utf8,
                       .warnings = lines.warnings};
}

bool ascii_blank(std::string_view segment) {
    return std::all_of(segment.begin(), segment.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; });
}

// A journal opened for reading. A journal that is not there, or a session
// path that runs through a file, is a session that does not exist.
StoreResult<platform::UniqueFd> open_journal(const fs::path& root, std::string_view session_id) {
    const auto path = session_path(root, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    platform::UniqueFd fd = platform::open_file(*path, O_RDONLY);
    if (fd) return fd;
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(SessionStoreError::not_found(session_id));
    return io_failure();
}

std::string corrupted_line_warning(std::string_view session_id, std::size_t line_number, std::string_view why) {
    return "Warning: Skipping corrupted session event at line " + std::to_string(line_number) + " in session " +
           std::string(session_id) + ": " + std::string(why);
}

// The last bytes of a journal that lack their line feed belong to an append
// that never reported success (see set_aside_torn_tail). A reader skips them
// with the damaged-line warning, returned here, or silently when they are
// blank; only the store's owner cuts them from the file.
std::optional<std::string> torn_tail_warning(std::string_view session_id, std::size_t line_number,
                                             std::string_view bytes) {
    if (!json::is_valid_utf8(bytes)) {
        // Cut inside a character.
        return corrupted_line_warning(session_id, line_number, "the record lacks its final line feed");
    }
    if (json::trim_unicode_space(bytes).empty()) return std::nullopt;
    auto event = json::parse<SessionEvent>(bytes);
    return corrupted_line_warning(session_id, line_number,
                                  event ? "the record lacks its final line feed" : event.error().to_string());
}

// The strict checks of one line (without its line feed), which must hold
// the record numbered as the line.
StoreResult<void> verify_line(const JournalLine& line, std::string_view session_id, const StrictLineReader& read) {
    const auto where = [&] { return "session " + std::string(session_id); };
    const std::size_t line_number = line.place.number;
    if (ascii_blank(line.text)) {
        return std::unexpected(SessionStoreError::corrupted_event_log(where() + " contains a blank record at line " +
                                                                      std::to_string(line_number)));
    }
    auto got = read(line);
    if (!got) {
        return std::unexpected(SessionStoreError::corrupted_event_log(where() + " has invalid JSON at line " +
                                                                      std::to_string(line_number) + ": " +
                                                                      got.error().to_string()));
    }
    const RecordIdentity& identity = *got;
    if (identity.session_id != session_id || identity.seq_num != line_number || identity.format_version > 1) {
        return std::unexpected(SessionStoreError::corrupted_event_log(
            where() + " has inconsistent identity, sequence, or unsupported format at line " +
            std::to_string(line_number)));
    }
    return {};
}

// The room a thread reads journal lines into, kept from one reading to the
// next: a start-up that reads thousands of journals would otherwise ask for
// it and clear it for each. A reading inside another one on the same
// thread gets room of its own, and room grown for a very long line is let
// go when its reading ends.
class LineRoom {
public:
    static constexpr std::size_t kSize = std::size_t{128} * 1024;

    LineRoom() : room_(in_use_ ? &own_ : &kept_) {
        if (room_ == &kept_) in_use_ = true;
        if (room_->size() < kSize) room_->resize(kSize);
    }
    ~LineRoom() {
        if (room_ != &kept_) return;
        if (kept_.size() > kSize) std::string().swap(kept_);
        in_use_ = false;
    }
    LineRoom(const LineRoom&) = delete;
    LineRoom& operator=(const LineRoom&) = delete;

    std::string& get() { return *room_; }

private:
    static thread_local std::string kept_;
    static thread_local bool in_use_;
    std::string own_;
    std::string* room_;
};

thread_local std::string LineRoom::kept_;
thread_local bool LineRoom::in_use_ = false;

// Reads the journal open on `fd` through one buffer and hands each line
// (without its line feed) and its offset to `take_line`, whose error or
// false stops the reading. Gives back the bytes after the last line feed: a
// record that lacks its line feed, or nothing. A line that does not fit
// what is left of the buffer is moved to its front, and the buffer grows
// only for a line longer than itself, so a journal of any size is read in
// little memory. The reading starts at `from`, which must be the start of
// a line. `stated_end` is the size the descriptor's status gave: a read
// that comes up short there is the end, without one more read to see it (a
// regular file gives less than it is asked for only at its end). A journal
// that grew since is read on to its end, unless it reaches `end`: nothing
// from there on is read.
template <class TakeLine>
StoreResult<std::string> read_journal_lines(int fd, TakeLine&& take_line, std::uint64_t from,
                                            std::uint64_t stated_end, std::uint64_t end) {
    if (from != 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return io_failure();
    LineRoom room;
    std::string& buffer = room.get();
    std::size_t filled = 0;
    std::uint64_t buffer_offset = from;  // of the buffer's first byte in the file
    for (;;) {
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        const std::size_t asked = std::min<std::uint64_t>(buffer.size() - filled, end - buffer_offset - filled);
        if (asked == 0) break;
        const auto got = platform::read_some(fd, buffer.data() + filled, asked);
        if (!got) return io_failure(got.error().code);
        if (*got == 0) break;
        filled += *got;
        const bool at_stated_end = *got < asked && buffer_offset + filled == stated_end;

        std::size_t start = 0;
        for (const char* feed; (feed = static_cast<const char*>(
                                    std::memchr(buffer.data() + start, '\n', filled - start))) != nullptr;) {
            const auto line_end = static_cast<std::size_t>(feed - buffer.data());
            if (!VEZ_TRY(take_line(std::string_view(buffer).substr(start, line_end - start), buffer_offset + start))) {
                return std::string();
            }
            start = line_end + 1;
        }
        std::memmove(buffer.data(), buffer.data() + start, filled - start);
        filled -= start;
        buffer_offset += start;
        if (at_stated_end) break;
    }
    return std::string(buffer.data(), filled);
}

// Reads the journal open on `fd`, of `size` bytes, from its end backwards
// and hands each line's place and first bytes (at most `head_bytes`, fewer
// only when the line is shorter) to `take_line`, from the last line that
// has its line feed towards the first, until `take_line` gives false or an
// error. The bytes after the last line feed are no line here. Memory stays
// at one block whatever the lines' lengths.
template <class TakeLine>
StoreResult<void> read_journal_lines_backward(int fd, std::uint64_t size, std::size_t head_bytes,
                                              TakeLine&& take_line) {
    constexpr std::size_t kBlock = std::size_t{64} * 1024;
    std::string block(kBlock, '\0');
    std::string head;
    std::optional<std::uint64_t> line_end;  // the line feed ending the line being looked for
    // Hands on the line [begin, *line_end), its head from the block when it lies there.
    const auto take = [&](std::uint64_t begin, std::uint64_t block_start, std::uint64_t block_end) -> StoreResult<bool> {
        const LinePlace place{.offset = begin, .length = static_cast<std::size_t>(*line_end - begin), .number = 0};
        const std::size_t wanted = std::min(place.length, head_bytes);
        if (begin >= block_start && begin + wanted <= block_end) {
            return take_line(place, std::string_view(block).substr(begin - block_start, wanted));
        }
        head.resize(wanted);
        if (!platform::read_exact_at(fd, head.data(), wanted, static_cast<off_t>(begin))) return io_failure();
        return take_line(place, std::string_view(head));
    };
    std::uint64_t start = size;  // of the block held
    std::uint64_t end = size;
    while (start > 0) {
        end = start;
        start = end > kBlock ? end - kBlock : 0;
        const auto length = static_cast<std::size_t>(end - start);
        if (!platform::read_exact_at(fd, block.data(), length, static_cast<off_t>(start))) return io_failure();
        for (std::size_t left = length;;) {
            const void* feed = ::memrchr(block.data(), '\n', left);
            if (feed == nullptr) break;
            left = static_cast<std::size_t>(static_cast<const char*>(feed) - block.data());
            const std::uint64_t at = start + left;
            if (line_end && !VEZ_TRY(take(at + 1, start, end))) return {};
            line_end = at;
        }
    }
    if (line_end) VEZ_TRY(take(0, start, end));
    return {};
}

// Whether the journal open on `fd`, whose status is `status`, is the file
// `mark` was taken of and only grew since (JournalMark).
bool grew_since(int fd, const struct stat& status, const JournalMark& mark) {
    const FileStamp now = FileStamp::of(status);
    const FileStamp& then = mark.stamp;
    if (now.device != then.device || now.inode != then.inode) return false;
    const std::uint64_t end = mark.last.offset + mark.last.length + 1;
    if (now.size < then.size || static_cast<std::uint64_t>(now.size) < end) return false;
    if (now.size == then.size && (now.modified_ns != then.modified_ns || now.changed_ns != then.changed_ns ||
                                   !settled(then, mark.taken_ns))) {
        return false;
    }
    char feed = 0;
    return platform::read_exact_at(fd, &feed, 1, static_cast<off_t>(end - 1)) && feed == '\n';
}

// Takes the stamp of the journal whose status is `status` for `mark` and
// says where a reading from it starts: after its last line when the journal
// only grew since; nothing when the mark has a line but cannot go on (the
// reading then reads nothing); `fresh` when the mark has no line yet.
// `taken_ns` is read before the stamp, so any later change falls after it.
std::optional<LinePlace> start_from_mark(int fd, const struct stat& status, JournalMark& mark,
                                         const LinePlace& fresh, std::int64_t taken_ns) {
    mark.line_warnings = 0;
    mark.resumed = mark.last.number != 0 && grew_since(fd, status, mark);
    if (mark.last.number != 0 && !mark.resumed) return std::nullopt;
    const LinePlace from = mark.resumed ? mark.last : fresh;
    mark.stamp = FileStamp::of(status);
    mark.taken_ns = taken_ns;
    mark.last = from;
    return from;
}

// Whether `choice` takes a line whose kind, if it shows, is `kind`.
bool takes(const LineChoice& choice, const std::optional<std::string_view>& kind, const JournalLine& line) {
    if (kind) {
        if (choice.kinds != nullptr && !choice.kinds(*kind)) return false;
        if (choice.wanted && !choice.wanted(*kind, line)) return false;
    }
    return choice.needle.empty() || may_name(line.text, choice.needle);
}

bool looks_at_kind(const LineChoice& choice) { return choice.kinds != nullptr || static_cast<bool>(choice.wanted); }

// A line found going backwards, of which `head` is at hand; `fetch`
// gives the whole line. False ends the reading.
template <class Fetch>
StoreResult<bool> take_backward(const BackwardReading& reading, JournalLine line, Fetch&& fetch) {
    const std::optional<std::string_view> kind =
        looks_at_kind(reading.lines) ? written_event_kind(line.text) : std::nullopt;
    if (kind && reading.lines.kinds != nullptr && !reading.lines.kinds(*kind)) return true;
    if (line.place.length > line.text.size()) line.text = VEZ_TRY(fetch(line.place));
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    if (kind && reading.lines.wanted && !reading.lines.wanted(*kind, line)) return true;
    if (!reading.lines.needle.empty() && !may_name(line.text, reading.lines.needle)) return true;
    if (!json::is_valid_utf8(line.text)) return std::unexpected(SessionStoreError::io_text(utf8_failure_text()));
    if (json::trim_unicode_space(line.text).empty()) return true;
    auto read = reading.read(line);
    return !read || *read == AfterLine::ReadOn;
}

// One pass of a query forwards over one journal: each line is judged here.
class QueryPass {
public:
    QueryPass(std::string_view session_id, const ForwardPass& query, const SharedPass& shared, JournalRead& out)
        : session_id_(session_id), query_(query), shared_(shared), out_(out), mark_(out.mark ? &*out.mark : nullptr),
          strict_(query.judgement == PassJudgement::Lenient ? query.strict : nullptr) {}

    // A strict reading, alone or alongside, and the lenient one when there
    // is one; false ends the reading.
    StoreResult<bool> forward(JournalLine line) {
        if (mark_ != nullptr) mark_->last = line.place;
        if (query_.judgement == PassJudgement::Bytes) return VEZ_TRY(read_bytes(line)) == AfterLine::ReadOn;
        if (query_.judgement == PassJudgement::Strict) {
            VEZ_TRY(strictly(*query_.strict, line));
            return true;
        }
        const JournalReading& reading = *query_.reading;
        if (strict_ != nullptr) {
            VEZ_TRY(strictly(*strict_, line));
            if (out_.lenient_failure) return true;
        }
        out_.last = line.place;
        if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
        const std::optional<std::string_view> kind =
            looks_at_kind(reading.lines) || query_.warnings.looks_at_kind() || shared_.apart != nullptr
                ? written_event_kind(line.text)
                : std::nullopt;
        if (!takes(reading.lines, kind, line)) return true;
        const bool apart = kind && shared_.apart != nullptr && shared_.apart(*kind);
        if (apart && out_.apart.failure) return true;
        if (!query_.read_proves_utf8) {
            if (auto passed = pass_unfit(line.text, apart)) return std::move(*passed);
        }
        auto read = reading.read(line);
        if (!read) {
            if (query_.read_proves_utf8) {
                if (auto passed = pass_unfit(line.text, apart)) return std::move(*passed);
            }
            std::string warning = corrupted_line_warning(session_id_, line.place.number, read.error().to_string());
            if (apart) {
                out_.apart.warnings.push_back(std::move(warning));
                return true;
            }
            skip(std::move(warning), kind);
            return true;
        }
        return *read == AfterLine::ReadOn;
    }

    // The bytes after the last line feed, read forwards after line `number`.
    void torn_tail(std::string_view tail, std::size_t number) {
        if (tail.empty()) return;
        auto warning = torn_tail_warning(session_id_, number + 1, tail);
        if (!warning) return;
        const PassJudgement judgement = query_.judgement;
        if (judgement == PassJudgement::Bytes) return;
        // Each reading warns about it, as each would alone.
        if (judgement == PassJudgement::Strict || strict_ != nullptr) platform::write_stderr_line(*warning);
        if (judgement == PassJudgement::Lenient && (strict_ == nullptr || !out_.lenient_failure)) {
            skip(std::move(*warning), std::nullopt);
        }
    }

private:
    // A line the lenient reading does not read: one that is not UTF-8 (which
    // fails the reading, or only its kinds apart) or holds only white space
    // (passed over without a word). Nothing for any other line.
    std::optional<StoreResult<bool>> pass_unfit(std::string_view text, bool apart) {
        if (!json::is_valid_utf8(text)) {
            auto failure = SessionStoreError::io_text(utf8_failure_text());
            if (apart) {
                out_.apart.failure = std::move(failure);
                return true;
            }
            if (strict_ == nullptr) return std::unexpected(std::move(failure));
            out_.lenient_failure = std::move(failure);
            return true;
        }
        if (json::trim_unicode_space(text).empty()) return true;
        return std::nullopt;
    }

    StoreResult<AfterLine> read_bytes(const JournalLine& line) {
        auto read = query_.reading->read(line);
        if (!read) return AfterLine::EndReading;
        return *read;
    }

    StoreResult<void> strictly(const StrictJournalReading& reading, const JournalLine& line) {
        if (!takes(reading.lines, looks_at_kind(reading.lines) ? written_event_kind(line.text) : std::nullopt, line)) {
            return {};
        }
        return verify_line(line, session_id_, reading.read);
    }

    // A line the lenient reading passes over with `warning`; `kind` is its
    // kind when that shows.
    void skip(std::string warning, std::optional<std::string_view> kind) {
        if (query_.warnings.writes(kind)) platform::write_stderr_line(warning);
        out_.warnings.push_back(std::move(warning));
    }

    std::string_view session_id_;
    const ForwardPass& query_;
    const SharedPass& shared_;
    JournalRead& out_;
    JournalMark* mark_;  // the mark the reading moves, in `out_`
    // The strict reading alongside the lenient one (BothReadings).
    const StrictJournalReading* strict_;
};

}  // namespace

std::shared_ptr<const char> JournalLine::share(std::string_view part) const {
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    if (view == nullptr || at < begin || at + part.size() > begin + text.size()) return nullptr;
    const std::uint64_t offset = place.offset + (at - begin);
    if (offset + part.size() > view->size()) return nullptr;
    return view->share(static_cast<std::size_t>(offset));
}

StoreResult<void> SessionStore::read_journal_backward(std::string_view session_id,
                                                     const BackwardReading& reading) const {
    const platform::UniqueFd fd = VEZ_TRY(open_journal(root_, session_id));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_failure();
    const auto journal_bytes = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
    // Enough for any kind the writer writes, after its sequence number and
    // format version.
    constexpr std::size_t kHeadBytes = 256;
    std::string whole;
    const auto fetch = [&](const LinePlace& place) -> StoreResult<std::string_view> {
        whole.resize(place.length);
        if (!platform::read_exact_at(fd.get(), whole.data(), whole.size(), static_cast<off_t>(place.offset))) {
            return io_failure();
        }
        return std::string_view(whole);
    };
    return read_journal_lines_backward(fd.get(), journal_bytes, kHeadBytes,
                                       [&](const LinePlace& place, std::string_view head) -> StoreResult<bool> {
                                           return take_backward(
                                               reading, JournalLine{head, place, journal_bytes, nullptr}, fetch);
                                       });
}

StoreResult<JournalRead> SessionStore::read_journal_strict(std::string_view session_id,
                                                           const StrictReading& reading) const {
    return read_forward(
        session_id, ForwardPass{.judgement = PassJudgement::Strict, .span = reading.span, .strict = &reading.reading},
        SharedPass{});
}

StoreResult<JournalRead> SessionStore::read_journal_lenient(std::string_view session_id,
                                                            const LenientReading& reading) const {
    return read_journal_lenient(session_id, reading, SharedPass{});
}

StoreResult<JournalRead> SessionStore::read_journal_lenient(std::string_view session_id, const LenientReading& reading,
                                                            const SharedPass& shared) const {
    return read_forward(session_id, lenient_pass(reading, reading.span), shared);
}

StoreResult<JournalRead> SessionStore::read_journal_both(std::string_view session_id, const BothReadings& readings,
                                                         const SharedPass& shared) const {
    const JournalSpan from_the_first_line;
    return read_forward(session_id, lenient_pass(readings.lenient, from_the_first_line, &readings.strict), shared);
}

StoreResult<JournalRead> SessionStore::read_forward(std::string_view session_id, const ForwardPass& query,
                                                    const SharedPass& shared) const {
    const platform::UniqueFd fd = VEZ_TRY(open_journal(root_, session_id));
    JournalRead out;
    out.last = query.span.after;
    out.mark = query.span.mark;
    QueryPass pass(session_id, query, shared, out);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_failure();
    const auto journal_bytes = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));

    LinePlace after = query.span.after;
    if (out.mark) {
        const std::optional<LinePlace> from =
            start_from_mark(fd.get(), status, *out.mark, after, state_->cache.clock().wall_ns());
        if (!from) return out;
        after = *from;
    }
    const bool strict_alone = query.judgement == PassJudgement::Strict;
    out.end = query.span.end;
    if (out.end == kJournalEnd) out.end = journal_bytes;
    const std::optional<platform::FileView> view =
        shared.view ? platform::FileView::of(fd.get(), journal_bytes) : std::nullopt;
    const platform::FileView* const viewed = view ? &*view : nullptr;

    // Every record's sequence number follows the one before from 1, so in a
    // journal the strict checks accept, each line's number is its record's.
    std::size_t line_number = after.number;
    const std::uint64_t from = after.number == 0 ? 0 : after.offset + after.length + 1;
    const std::string tail = VEZ_TRY(read_journal_lines(
        fd.get(),
        [&](std::string_view text, std::uint64_t offset) -> StoreResult<bool> {
            ++line_number;
            const LinePlace place{.offset = offset, .length = text.size(), .number = line_number};
            return pass.forward(JournalLine{text, place, journal_bytes, viewed});
        },
        from, strict_alone ? static_cast<std::uint64_t>(journal_bytes) : UINT64_MAX, out.end.value_or(UINT64_MAX)));
    if (out.mark) out.mark->line_warnings = out.warnings.size();
    pass.torn_tail(tail, line_number);
    return out;
}

StoreResult<LenientEvents> SessionStore::load_events(std::string_view session_id) const {
    LenientEvents out;
    LenientReading query;
    query.reading.read = [&](const JournalLine& line) -> std::expected<AfterLine, json::Error> {
        out.events.push_back(VEZ_TRY(json::parse<SessionEvent>(line.text)));
        return AfterLine::ReadOn;
    };
    out.warnings = VEZ_TRY(read_journal_lenient(session_id, query)).warnings;
    return out;
}

StoreResult<std::vector<SessionEvent>> SessionStore::load_events_verified(std::string_view session_id) const {
    std::vector<SessionEvent> events;
    StrictReading query;
    query.reading.read = [&](const JournalLine& line) -> std::expected<RecordIdentity, json::Error> {
        SessionEvent event = VEZ_TRY(json::parse<SessionEvent>(line.text));
        // Journal lines are much alike: the first tells about how many follow.
        if (events.empty()) events.reserve(line.journal_bytes / (line.text.size() + 1) + 1);
        events.push_back(std::move(event));
        const SessionEvent& kept = events.back();
        return RecordIdentity{kept.seq_num, kept.format_version, kept.session_id};
    };
    VEZ_TRY(read_journal_strict(session_id, query));
    return events;
}

StoreResult<std::string> SessionStore::read_line_at(std::string_view session_id, const LinePlace& place) const {
    std::optional<std::string> found;
    JournalSpan span;
    // From the line's first byte: after a line that would end just before it.
    if (place.offset != 0) {
        span.after = LinePlace{.offset = place.offset - 1, .length = 0, .number = std::max<std::size_t>(place.number, 2) - 1};
    }
    JournalReading reading;
    reading.read = [&](const JournalLine& line) -> std::expected<AfterLine, json::Error> {
        if (line.place.offset == place.offset && line.text.size() == place.length) found.emplace(line.text);
        return AfterLine::EndReading;
    };
    VEZ_TRY(read_forward(session_id, ForwardPass{.judgement = PassJudgement::Bytes, .span = span, .reading = &reading},
                         SharedPass{}));
    if (!found) return std::unexpected(SessionStoreError::io_text("the journal no longer holds the line read"));
    return std::move(*found);
}

}  // namespace session
