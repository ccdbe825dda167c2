#include "session/event_scan.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "json/compact_form.hpp"
#include "json/json.hpp"
#include "json/lexical.hpp"
#include "json/skim.hpp"
#include "platform/try.hpp"
#include "records/session_event_layout.hpp"
#include "session/event_kinds.hpp"
#include "session/line_kind.hpp"

// The scanner's record has the fields, keys, presence and name of
// records::SessionEvent's declaration, so missing, repeated and mistyped
// fields and the positional form all read alike.
template <>
struct json::Schema<session::ScannedEvent> {
    using T = session::ScannedEvent;
    static constexpr std::string_view name = json::Schema<records::SessionEvent>::name;
    static constexpr auto fields = std::make_tuple(
        json::required("seq_num", &T::seq_num),
        json::required("format_version", &T::format_version),
        json::required("event_kind", &T::event_kind),
        json::required("session_id", &T::session_id),
        json::optional("turn_id", &T::turn_id),
        json::required("timestamp", &T::timestamp),
        json::required("payload", &T::payload));
};
static_assert(records::declares_event_keys<session::ScannedEvent>(),
              "the scanner's record no longer has the journal record's keys");

// Read as a string is read.
template <>
struct json::Codec<session::ScannedKind> {
    static std::string expecting() { return Codec<std::string>::expecting(); }
    static bool read_text(TextReader& r, session::ScannedKind& out) {
        if (!Codec<std::string>::read_text(r, out.text)) return false;
        out.read = true;
        return true;
    }
};

namespace session {
namespace {

// A payload object's top-level members, each nested object or array read
// (and scanned for references) but kept as null. Entered, walked and
// refused exactly as the generic reader enters, walks and refuses it.
// `Sink` keeps what it wants: member(key) gives the value to read the
// member into, or nothing to let it go.
template <class Sink>
bool read_top_level_into(json::TextReader& r, Sink& sink, ReferencedAttachments* references) {
    bool has = false;
    std::string_view key;
    for (bool first = true;; first = false) {
        if (!r.map_next(has, first, key)) return false;
        if (!has) return true;
        json::Value* kept = sink.member(key);
        if (!r.colon()) return false;
        const int next = r.peek_nonws();
        // A member let go is scanned as the value reader would judge it.
        if (kept == nullptr || next == '{' || next == '[') {
            if (kept != nullptr) *kept = json::Value();
            if (references != nullptr ? !scan_attachment_file_references(r, *references) : !r.skip_value()) {
                return false;
            }
        } else if (next == '"') {
            // Read into the room the slot's text already has.
            if (!kept->is_string()) *kept = json::Value(std::string());
            if (!r.parse_string(kept->as_string())) return false;
        } else if (!r.parse_value(*kept)) {
            return false;
        }
    }
}

// Builds the payload as a generic object of the members kept.
struct BuiltMembers {
    std::vector<json::Member> members;
    MemberWanted keep;

    json::Value* member(std::string_view key) {
        // A top-level name of a file is kept for the references' walk.
        if (keep != nullptr && key != kAttachmentReferenceKey && !keep(key)) return nullptr;
        return &members.emplace_back(std::string(key), json::Value()).second;
    }
};

bool read_top_level(json::TextReader& r, json::Value& out, ReferencedAttachments* references,
                    MemberWanted keep) {
    if (r.peek_nonws() != '{') return r.parse_value(out);
    if (!r.enter()) return false;
    BuiltMembers sink{{}, keep};
    // Room at once for the few members a caller keeps of such a record.
    sink.members.reserve(keep != nullptr ? 4 : 16);
    if (!read_top_level_into(r, sink, references)) return false;
    out = json::Value(json::Object::from_members(std::move(sink.members)));
    return true;
}

// Reads the members kept into the slots of `out`.
struct SlottedMembers {
    PayloadMembers& out;
    MemberWanted keep;

    json::Value* member(std::string_view key) {
        if (keep != nullptr && key != kAttachmentReferenceKey && !keep(key)) return nullptr;
        return &out.slot(key);
    }
};

// The same reading by a skim, for a payload laid out as the journal writer
// lays one out: compact, keys without escapes, and no key that names a file
// at any depth (there is then no reference to add). False when the skim is
// not sure; the reader has then not moved, and what went into the slots
// is of no account.
bool skim_top_level(json::TextReader& r, PayloadMembers& out, MemberWanted keep,
                    RememberedKinds<bool>& kept_members) {
    const std::string_view rest = r.rest();
    json::Skimmer s(rest);
    // Room for the payload object, and the members' containers below it.
    if (json::lexical::containers_left(r.depth_budget()) < 1 || !s.literal("{")) return false;
    const int depth = std::min(json::lexical::containers_left(r.depth_budget(), 1), json::Skimmer::kMaxDepth);
    out.start(true);
    if (!s.literal("}")) {
        for (;;) {
            std::string_view key;
            if (!s.plain_string(key) || !s.literal(":") || key == kAttachmentReferenceKey) return false;
            json::Value* kept = keep == nullptr || kept_members.of(key, keep) ? &out.slot(key) : nullptr;
            std::uint64_t number = 0;
            std::string_view text;
            if (kept == nullptr || s.at('{') || s.at('[')) {
                if (!s.value(kAttachmentReferenceKey, depth)) return false;
                if (kept != nullptr) *kept = json::Value();
            } else if (s.at('"')) {
                if (!s.plain_string(text)) return false;
                // Written into the room the slot's text already has.
                if (!kept->is_string()) *kept = json::Value(std::string());
                kept->as_string().assign(text);
            } else if (s.u64(number)) {
                *kept = json::Value(number);
            } else if (s.literal("true")) {
                *kept = json::Value(true);
            } else if (s.literal("false")) {
                *kept = json::Value(false);
            } else if (s.literal("null")) {
                *kept = json::Value();
            } else {
                return false;
            }
            if (s.literal(",")) continue;
            if (s.literal("}")) break;
            return false;
        }
    }
    r.skip_to(r.offset() + (rest.size() - s.left()));
    return true;
}

bool read_top_level(json::TextReader& r, PayloadMembers& out, ReferencedAttachments* references,
                    MemberWanted keep, RememberedKinds<bool>& kept_members) {
    if (r.peek_nonws() == '{' && skim_top_level(r, out, keep, kept_members)) return true;
    if (r.peek_nonws() != '{') {
        // Nothing is found in it; what it names is still found.
        out.start(false);
        return references != nullptr ? scan_attachment_file_references(r, *references) : r.skip_value();
    }
    if (!r.enter()) return false;
    out.start(true);
    SlottedMembers sink{out, keep};
    if (!read_top_level_into(r, sink, references)) return false;
    if (references != nullptr) {
        if (const json::Value* named = out.find(kAttachmentReferenceKey)) add_attachment_file_reference(*named, *references);
    }
    return true;
}

// An object read as TextReader::parse_value reads one, each member's value
// by `read_member(value)`, which must read it as parse_value would or leave
// what it stands for noted elsewhere. The reader is at the '{'.
template <class ReadMember>
bool read_object(json::TextReader& r, json::Value& out, ReadMember&& read_member) {
    if (!r.enter()) return false;
    std::vector<json::Member> members;
    bool has = false;
    std::string_view key;
    for (bool first = true;; first = false) {
        if (!r.map_next(has, first, key)) return false;
        if (!has) break;
        members.emplace_back(std::string(key), json::Value());
        if (!r.colon()) return false;
        if (!read_member(members.back().first, members.back().second)) return false;
    }
    out = json::Value(json::Object::from_members(std::move(members)));
    return true;
}

// A tool exchange's "observations" array, as parse_value reads it, but for
// each element's "content" member in the writer's form: that is left null,
// its bytes noted in `written`. Of repeated members the last one counts, as
// in the object parse_value builds.
bool read_observations(json::TextReader& r, json::Value& out, WrittenResults& written) {
    if (!r.enter()) return false;
    json::Array items;
    bool has = false;
    for (bool first = true;; first = false) {
        if (!r.seq_next(has, first)) return false;
        if (!has) break;
        items.emplace_back();
        written.texts.emplace_back();
        if (r.peek_nonws() != '{') {
            if (!r.parse_value(items.back())) return false;
            continue;
        }
        const std::size_t index = written.texts.size() - 1;
        const bool read = read_object(r, items.back(), [&](std::string_view key, json::Value& member) {
            if (key != "content") return r.parse_value(member);
            written.texts[index] = {};
            if (r.peek_nonws() == json::TextReader::kEof) return r.parse_value(member);
            // Containers in it must fit what is left of the budget, as
            // TextReader::enter counts it.
            const std::size_t length = json::compact_form_length(r.rest(), json::lexical::containers_left(r.depth_budget()));
            if (length == 0) return r.parse_value(member);
            written.texts[index] = r.rest().substr(0, length);
            r.skip_to(r.offset() + length);
            return true;
        });
        if (!read) return false;
    }
    out = json::Value(std::move(items));
    return true;
}

// A "tool_exchange" payload, read as parse_value reads it but for the
// results noted in `written` (read_observations).
bool read_tool_exchange(json::TextReader& r, json::Value& out, WrittenResults& written) {
    written.texts.clear();
    if (r.peek_nonws() != '{') return r.parse_value(out);
    return read_object(r, out, [&](std::string_view key, json::Value& member) {
        if (key != "observations") return r.parse_value(member);
        // A later array of the same name replaces the value of this one.
        written.texts.clear();
        if (r.peek_nonws() != '[') return r.parse_value(member);
        return read_observations(r, member, written);
    });
}

// Sets `to` to `from`, leaving it be when it holds those bytes already: a
// journal's lines all name one session, and runs of them one turn, which a
// compare of a few words tells faster than a copy.
void assign_changed(std::string& to, std::string_view from) {
    if (to.size() == from.size() && json::same_bytes(to.data(), from.data(), from.size())) return;
    to.assign(from);
}

}  // namespace
}  // namespace session

// Read as any value is read; built only when wanted.
template <>
struct json::Codec<session::ScannedPayload> {
    static std::string expecting() { return Codec<Value>::expecting(); }
    static bool read_text(TextReader& r, session::ScannedPayload& out) {
        // A line with its kind after its payload (no line the agent writes)
        // has its payload built: whether it is wanted is not known yet.
        if (out.kind->read && !(out.judged ? out.judged_wanted : out.wanted(out.kind->text))) {
            if (out.references == nullptr) return r.skip_value();
            return session::scan_attachment_file_references(r, *out.references);
        }
        const bool top_level =
            out.kind->read && (out.judged ? out.judged_top_level
                                          : out.top_level_only != nullptr && out.top_level_only(out.kind->text));
        if (top_level && out.members != nullptr) {
            if (!session::read_top_level(r, *out.members, out.references, out.top_level_members,
                                         out.kept_members)) {
                return false;
            }
            out.in_members = true;
            return true;
        }
        if (!top_level && out.results != nullptr && out.references == nullptr && out.kind->read &&
            out.kind->text == session::conversation_event::kToolExchange) {
            if (!session::read_tool_exchange(r, out.value, *out.results)) return false;
            out.built = true;
            return true;
        }
        if (!(top_level ? session::read_top_level(r, out.value, out.references, out.top_level_members)
                        : r.parse_value(out.value))) {
            return false;
        }
        out.built = true;
        if (out.references != nullptr) session::collect_attachment_file_references(out.value, *out.references);
        return true;
    }
};

namespace session {

bool EventScanner::read_in_writer_layout(std::string_view line) {
    const std::optional<WrittenHead> head = skim_written_head(line);
    if (!head) return false;
    event_.seq_num = head->seq_num;
    event_.format_version = head->format_version;
    assign_changed(event_.event_kind.text, head->event_kind);
    event_.event_kind.read = true;
    judge_kind(head->event_kind);
    assign_changed(event_.session_id, head->session_id);
    if (head->turn_id) {
        // Assigned over the last line's id, whose room it reuses.
        if (event_.turn_id) {
            assign_changed(*event_.turn_id, *head->turn_id);
        } else {
            event_.turn_id.emplace(*head->turn_id);
        }
    } else {
        event_.turn_id.reset();
    }
    event_.timestamp = head->timestamp;
    // The payload as the record reader reads it: at the same place, one
    // level into the record, with its kind known.
    json::TextReader reader(line);
    if (!reader.enter()) return false;
    reader.skip_to(head->payload_offset);
    if (!json::Codec<ScannedPayload>::read_text(reader, event_.payload)) return false;
    json::Skimmer rest(line.substr(reader.offset()));
    return rest.literal("}") && rest.end();
}

void EventScanner::judge_kind(std::string_view kind) {
    ScannedPayload& payload = event_.payload;
    const KindVerdict verdict = verdicts_.of(kind, [&](std::string_view k) {
        const bool wanted = wanted_(k);
        return KindVerdict{wanted, wanted && top_level_only_ != nullptr && top_level_only_(k),
                           kept_ != nullptr && kept_(k)};
    });
    kind_kept_ = verdict.kept;
    payload.judged = true;
    payload.judged_wanted = verdict.wanted;
    payload.judged_top_level = verdict.top_level;
}

void EventScanner::start_line(ReferencedAttachments* references) {
    event_.event_kind.read = false;
    kind_kept_ = false;
    ScannedPayload& payload = event_.payload;
    payload.value = json::Value();
    payload.built = false;
    payload.kind = &event_.event_kind;
    payload.wanted = wanted_;
    payload.top_level_only = top_level_only_;
    payload.top_level_members = top_level_members_;
    payload.judged = false;
    payload.references = references;
    payload.members = members_;
    payload.in_members = false;
    payload.results = results_;
    if (results_ != nullptr) results_->texts.clear();
}

std::expected<RecordIdentity, json::Error> EventScanner::read(std::string_view line,
                                                             ReferencedAttachments* references) {
    start_line(references);
    if (read_in_writer_layout(line)) return RecordIdentity{event_.seq_num, event_.format_version, event_.session_id};
    // Whatever that reading left, the strict reader starts afresh.
    start_line(references);
    json::TextReader reader(line);
    if (!json::Codec<ScannedEvent>::read_text(reader, event_) || !reader.finish()) {
        return std::unexpected(reader.take_error());
    }
    kind_kept_ = kept_ != nullptr && kept_(event_.event_kind.text);
    return RecordIdentity{event_.seq_num, event_.format_version, event_.session_id};
}

// Shared by the reader's copies; a reading calls one of them at a time.
struct RecordsReader::Records {
    EventScanner scanner;
    KindTest kept;
    KindTest payloads;
    RecordSessionIds ids;
    RecordTaker take;

    std::expected<RecordIdentity, json::Error> read(const JournalLine& line) {
        const RecordIdentity identity = VEZ_TRY(scanner.read(line.text, nullptr));
        if (kept(scanner.kind())) {
            records::SessionEvent event =
                ids == RecordSessionIds::Kept ? scanner.take_event() : scanner.take_event_without_session_id();
            // Built anyway when the line gave it before its kind.
            if (!payloads(event.event_kind)) event.payload = json::Value();
            take(std::move(event), line);
        }
        return identity;
    }
};

RecordsReader::operator StrictLineReader() const {
    return [records = records_](const JournalLine& line) { return records->read(line); };
}

RecordsReader::operator LineReader() const {
    return [records = records_](const JournalLine& line) -> std::expected<AfterLine, json::Error> {
        VEZ_TRY(records->read(line));
        return AfterLine::ReadOn;
    };
}

RecordsReader read_records(KindTest kept, KindTest payloads, RecordTaker take, WrittenResults* results,
                           RecordSessionIds ids) {
    auto records = std::make_shared<RecordsReader::Records>(
        RecordsReader::Records{EventScanner(payloads), kept, payloads, ids, std::move(take)});
    records->scanner.keep_results_in(results);
    return RecordsReader(std::move(records));
}

records::SessionEvent EventScanner::take_event() {
    records::SessionEvent event = take_event_without_session_id();
    // Copied: the identity read() returned still points at it.
    event.session_id = event_.session_id;
    return event;
}

records::SessionEvent EventScanner::take_event_without_session_id() {
    records::SessionEvent event;
    event.seq_num = event_.seq_num;
    event.format_version = event_.format_version;
    event.event_kind = std::move(event_.event_kind.text);
    event.turn_id = std::move(event_.turn_id);
    event.timestamp = event_.timestamp;
    event.payload = std::move(event_.payload.value);
    return event;
}

}  // namespace session
