#pragma once
// The bytes a journal line holds before each field's value, as the compact
// writer lays out a records::SessionEvent:
//
//   {"seq_num":12,"format_version":1,"event_kind":"k","session_id":"s","turn_id":"t","timestamp":5,"payload":...}
//
// The readers that judge a line by its first bytes before (or instead of)
// parsing it match these texts. They are built from the record's own
// declaration, so a key renamed there is renamed here; and what those
// readers assume about the fields (their order and number, and that only
// `turn_id` may be left out) is checked against the declaration when this
// header compiles. A change of the record's fields thus changes the readers
// with it or stops the build, instead of sending every line the slow way.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "records/session_records.hpp"

namespace records {

namespace event_layout_detail {

inline constexpr const auto& kFields = json::Schema<SessionEvent>::fields;
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;

// The journal record's field that maps `Member`.
template <auto Member>
constexpr const auto& field() {
    static_assert(std::is_same_v<typename json::MemberOf<decltype(Member)>::owner_type, SessionEvent>,
                  "the member is no field of the journal record");
    return json::field_of<Member>();
}

// The writer writes a key of these bytes as it stands, between quotes.
constexpr bool plain_key(std::string_view key) {
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
    }
    return !key.empty();
}

// `Lead` (an object's opening brace, or the comma after the member
// before), the quoted key and the colon.
template <auto Member, char Lead>
constexpr auto key_bytes() {
    constexpr std::string_view key = field<Member>().key;
    static_assert(plain_key(key), "a key the writer would escape");
    std::array<char, key.size() + 4> out{};
    out[0] = Lead;
    out[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) out[2 + i] = key[i];
    out[key.size() + 2] = '"';
    out[key.size() + 3] = ':';
    return out;
}

template <auto Member, char Lead>
inline constexpr auto kKeyBytes = key_bytes<Member, Lead>();

// Whether `Members` are every field of the record, in its order.
template <auto... Members>
constexpr bool every_field_in_order() {
    std::size_t next = 0;
    return sizeof...(Members) == kFieldCount && ((json::field_index<Members>() == next++) && ...);
}

// Whether the writer writes the field whatever its value, or leaves the
// field (key and all) out when its optional member holds nothing.
template <auto Member>
constexpr bool always_written() {
    constexpr const auto& f = field<Member>();
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    return !json::detail::IsOptional<M>::value && !f.omit_empty;
}
template <auto Member>
constexpr bool left_out_when_absent() {
    constexpr const auto& f = field<Member>();
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    return json::detail::IsOptional<M>::value && f.omit_absent && !f.omit_empty;
}

template <class T>
constexpr auto keys_of() {
    constexpr const auto& fields = json::Schema<T>::fields;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> keys{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, fields);
    return keys;
}

}  // namespace event_layout_detail

// The key of the field that maps `Member`, as the record declares it.
template <auto Member>
inline constexpr std::string_view event_key = event_layout_detail::field<Member>().key;

// Whether the record `T` declares the journal record's keys in its order: a
// reader of journal lines into a record of its own then takes the same
// fields, and misses none the writer adds.
template <class T>
constexpr bool declares_event_keys() {
    constexpr auto theirs = event_layout_detail::keys_of<T>();
    constexpr auto ours = event_layout_detail::keys_of<SessionEvent>();
    if (theirs.size() != ours.size()) return false;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (theirs[i] != ours[i]) return false;
    }
    return true;
}

// The bytes before the value of the field that maps `Member` in an object
// written compact, where `Lead` (its opening brace, or the comma after the
// member before) comes before the key.
template <auto Member, char Lead>
inline constexpr std::string_view event_key_bytes{event_layout_detail::kKeyBytes<Member, Lead>.data(),
                                                  event_layout_detail::kKeyBytes<Member, Lead>.size()};

// What precedes the value of the field that maps `Member` in a journal line
// the store wrote.
template <auto Member>
inline constexpr std::string_view event_key_prefix =
    event_key_bytes<Member, json::field_index<Member>() == 0 ? '{' : ','>;

// The prefixes in the order the writer writes them; `turn_id` is left out
// of a line whose record has none, and `payload` is followed by the
// record's closing brace.
struct SessionEventLayout {
    static constexpr std::string_view seq_num = event_key_prefix<&SessionEvent::seq_num>;
    static constexpr std::string_view format_version = event_key_prefix<&SessionEvent::format_version>;
    static constexpr std::string_view event_kind = event_key_prefix<&SessionEvent::event_kind>;
    static constexpr std::string_view session_id = event_key_prefix<&SessionEvent::session_id>;
    static constexpr std::string_view turn_id = event_key_prefix<&SessionEvent::turn_id>;
    static constexpr std::string_view timestamp = event_key_prefix<&SessionEvent::timestamp>;
    static constexpr std::string_view payload = event_key_prefix<&SessionEvent::payload>;
};

// The readers of these prefixes take them one after the other in this
// order, the payload's value last.
static_assert(event_layout_detail::every_field_in_order<&SessionEvent::seq_num, &SessionEvent::format_version,
                                                        &SessionEvent::event_kind, &SessionEvent::session_id,
                                                        &SessionEvent::turn_id, &SessionEvent::timestamp,
                                                        &SessionEvent::payload>(),
              "the journal line's fields changed: change the readers that skim its layout with them");
// Only `turn_id` may be missing from a line, and then its key is left out
// too; every other field is always written.
static_assert(event_layout_detail::left_out_when_absent<&SessionEvent::turn_id>() &&
                  event_layout_detail::always_written<&SessionEvent::seq_num>() &&
                  event_layout_detail::always_written<&SessionEvent::format_version>() &&
                  event_layout_detail::always_written<&SessionEvent::event_kind>() &&
                  event_layout_detail::always_written<&SessionEvent::session_id>() &&
                  event_layout_detail::always_written<&SessionEvent::timestamp>() &&
                  event_layout_detail::always_written<&SessionEvent::payload>(),
              "which fields a journal line may leave out changed: change the readers that skim its layout");

}  // namespace records
