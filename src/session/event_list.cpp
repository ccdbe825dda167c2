#include "session/event_list.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/compact_form.hpp"
#include "json/json.hpp"
#include "json/skim.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "records/session_event_layout.hpp"
#include "session/line_kind.hpp"

namespace session {

namespace {

// One event of the list at a time, through one buffer kept for the next.
class EventListWriter {
public:
    explicit EventListWriter(const EventListPiece& put) : put_(put) {}

    std::expected<void, json::Error> add(std::string_view line) {
        json::Writer w(json::Layout::Compact, std::move(text_));
        if (!write_as_it_stands(w, line)) {
            auto event = json::parse<records::SessionEvent>(line);
            if (!event) {
                text_ = w.take();
                return std::unexpected(std::move(event.error()));
            }
            w.value(event->to_value());
        }
        text_ = w.take();
        if (!first_) put_(",");
        first_ = false;
        put_(text_);
        return {};
    }

private:
    // The event of a line the record reader reads exactly as it reads the
    // store's own lines, with its payload copied: false, and nothing
    // written, when the line is not sure to read so.
    static bool write_as_it_stands(json::Writer& w, std::string_view line) {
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
        w.begin_object();
        w.key(event_key<&SessionEvent::event_kind>);
        w.string(head->event_kind);
        w.key(event_key<&SessionEvent::format_version>);
        w.u64(head->format_version);
        w.key(event_key<&SessionEvent::payload>);
        w.raw(rest.substr(0, payload));
        w.key(event_key<&SessionEvent::seq_num>);
        w.u64(head->seq_num);
        w.key(event_key<&SessionEvent::session_id>);
        w.string(head->session_id);
        w.key(event_key<&SessionEvent::timestamp>);
        w.u64(head->timestamp);
        if (head->turn_id) {
            w.key(event_key<&SessionEvent::turn_id>);
            w.string(*head->turn_id);
        }
        w.end_object();
        return true;
    }

    const EventListPiece& put_;
    std::string text_;
    bool first_ = true;
};

}  // namespace

StoreResult<std::uint64_t> check_event_list(const SessionStore& store, std::string_view session_id) {
    std::uint64_t end = JournalQuery::kJournalEnd;
    JournalQuery query;
    query.end = &end;
    query.reading.read = [](const JournalLine&) -> std::expected<LineRead, json::Error> { return LineRead{}; };
    // The torn tail's warning comes back with Keep, unwritten: the listing
    // writes it.
    query.warnings = JournalQuery::Warnings::Keep;
    VEZ_TRY(store.read_journal(session_id, query));
    return end;
}

StoreResult<void> write_event_list(const SessionStore& store, std::string_view session_id, std::uint64_t end,
                                   const EventListPiece& put) {
    EventListWriter list(put);
    JournalQuery query;
    query.end = &end;
    query.reading.read = [&](const JournalLine& line) -> std::expected<LineRead, json::Error> {
        VEZ_TRY(list.add(line.text));
        return LineRead{};
    };
    put("[");
    auto read = store.read_journal(session_id, query);
    put("]");
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

}  // namespace session
