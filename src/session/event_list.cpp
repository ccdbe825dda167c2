#include "session/event_list.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/compact_form.hpp"
#include "json/format.hpp"
#include "json/json.hpp"
#include "json/skim.hpp"
#include "json/writer.hpp"
#include "platform/least_recently_used.hpp"
#include "platform/try.hpp"
#include "records/session_event_layout.hpp"
#include "session/line_kind.hpp"

namespace session {

namespace {

// The bytes before a member's value in a listed event: `Lead` (the
// object's opening brace, or the comma after the member before), the
// quoted key and the colon.
template <auto Member, char Lead = ','>
inline constexpr std::string_view kListedKey = records::event_key_bytes<Member, Lead>;

// A text the skim found without an escape or a control byte, which the
// writer too would write as it stands.
void append_plain_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

// One event of the list at a time, through one buffer kept for the next.
class EventListWriter {
public:
    explicit EventListWriter(const EventListPiece& put) : put_(put) {}

    std::expected<void, json::Error> add(std::string_view line) {
        if (add_as_it_stands(line)) return {};
        auto event = json::parse<records::SessionEvent>(line);
        if (!event) return std::unexpected(std::move(event.error()));
        json::Writer w(json::Layout::Compact, std::move(text_));
        if (!first_) w.raw(",");
        first_ = false;
        w.value(event->to_value());
        text_ = w.take();
        put_(text_);
        return {};
    }

private:
    // The event of a line the record reader reads exactly as it reads the
    // store's own lines, put as the members before its payload, the
    // payload's bytes from the line and the members after it: false, and
    // nothing put, when the line is not sure to read so.
    bool add_as_it_stands(std::string_view line) {
        const std::optional<WrittenHead> head = skim_written_head(line);
        if (!head) return false;
        const std::string_view rest = line.substr(head->payload_offset);
        const std::size_t payload = json::compact_form_length(rest, json::Skimmer::kMaxDepth);
        if (payload == 0 || rest.substr(payload) != "}") return false;
        // The members in the byte order of their keys, as a generic object
        // holds them.
        using records::event_key;
        using records::SessionEvent;
        static_assert(event_key<&SessionEvent::event_kind> < event_key<&SessionEvent::format_version> &&
                          event_key<&SessionEvent::format_version> < event_key<&SessionEvent::payload> &&
                          event_key<&SessionEvent::payload> < event_key<&SessionEvent::seq_num> &&
                          event_key<&SessionEvent::seq_num> < event_key<&SessionEvent::session_id> &&
                          event_key<&SessionEvent::session_id> < event_key<&SessionEvent::timestamp> &&
                          event_key<&SessionEvent::timestamp> < event_key<&SessionEvent::turn_id>,
                      "the journal record's keys sort otherwise: write the members in their new order");
        // The payload is put as the line holds it, copied once on its way
        // out; the members around it are put from the one buffer, which
        // each put leaves free again.
        text_.clear();
        if (!first_) text_.push_back(',');
        first_ = false;
        text_.append(kListedKey<&SessionEvent::event_kind, '{'>);
        append_plain_quoted(text_, head->event_kind);
        text_.append(kListedKey<&SessionEvent::format_version>);
        json::append_u64(text_, head->format_version);
        text_.append(kListedKey<&SessionEvent::payload>);
        put_(text_);
        put_(rest.substr(0, payload));
        text_.clear();
        text_.append(kListedKey<&SessionEvent::seq_num>);
        json::append_u64(text_, head->seq_num);
        text_.append(kListedKey<&SessionEvent::session_id>);
        append_plain_quoted(text_, head->session_id);
        text_.append(kListedKey<&SessionEvent::timestamp>);
        json::append_u64(text_, head->timestamp);
        if (head->turn_id) {
            text_.append(kListedKey<&SessionEvent::turn_id>);
            append_plain_quoted(text_, *head->turn_id);
        }
        text_.push_back('}');
        put_(text_);
        return true;
    }

    const EventListPiece& put_;
    std::string text_;
    bool first_ = true;
};

}  // namespace

StoreResult<std::uint64_t> check_event_list(const SessionStore& store, std::string_view session_id,
                                            JournalMark* sound) {
    LenientReading query;
    query.span.end = kJournalEnd;
    query.reading.read = [](const JournalLine&) -> std::expected<AfterLine, json::Error> { return AfterLine::ReadOn; };
    // The torn tail's warning comes back with Keep, unwritten: the listing
    // writes it.
    query.warnings = LenientReading::Warnings::Keep;
    if (sound != nullptr && sound->last.number != 0) {
        // Ended where the journal ended then, so that lines appended since,
        // which send the check back to the start anyway, are not read twice.
        query.span.mark = *sound;
        query.span.end = static_cast<std::uint64_t>(sound->stamp.size);
        const JournalRead read = VEZ_TRY(store.read_journal_lenient(session_id, query));
        // Going on from the mark reads only the lines appended since, which
        // proves nothing of those before them: only a journal that did not
        // change at all passes unread.
        if (read.mark && read.mark->resumed && read.mark->stamp.size == sound->stamp.size && read.end) {
            *sound = *read.mark;
            return *read.end;
        }
    }
    // Checked whole; a fresh mark then records where it ended.
    query.span.end = kJournalEnd;
    query.span.mark.reset();
    if (sound != nullptr) query.span.mark = JournalMark{};
    JournalRead read = VEZ_TRY(store.read_journal_lenient(session_id, query));
    if (sound != nullptr) *sound = read.mark.value_or(JournalMark{});
    return *read.end;
}

JournalMark SoundJournals::take(std::string_view session_id) {
    const auto found = entries_.find(session_id);
    if (found == entries_.end()) return {};
    JournalMark mark = found->second.mark;
    entries_.erase(found);
    return mark;
}

void SoundJournals::keep(std::string_view session_id, const JournalMark& mark) {
    platform::make_room_for(entries_, session_id, kSessions);
    entries_.insert_or_assign(std::string(session_id), Entry{.mark = mark, .used = ++uses_});
}

void SoundJournals::clear() {
    entries_.clear();
}

StoreResult<void> write_event_list(const SessionStore& store, std::string_view session_id, std::uint64_t end,
                                   const EventListPiece& put) {
    EventListWriter list(put);
    LenientReading query;
    query.span.end = end;
    // A line is listed only once its every byte was read, as it stands or
    // parsed.
    query.read_proves_utf8 = true;
    query.reading.read = [&](const JournalLine& line) -> std::expected<AfterLine, json::Error> {
        VEZ_TRY(list.add(line.text));
        return AfterLine::ReadOn;
    };
    put("[");
    auto read = store.read_journal_lenient(session_id, query);
    put("]");
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

}  // namespace session
