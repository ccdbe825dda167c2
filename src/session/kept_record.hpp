#pragma once
// What start-up's replays read of one journal record, handed to them while
// the line is being read: the record's head and the few top-level payload
// members they look at. Start-up reads thousands of journals; a generic
// record and payload built for each line some replay reads, to be let go
// a moment later, cost most of its allocations.
//
//   session::PayloadMembers members;              // kept by the reader
//   members.start(true);                          // each payload
//   members.slot("status") = json::Value(...);    // each member kept
//   audit.apply_record(session_id, head, members);
//   members.find_string("status");                // as json::Value::find_string

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/session_records.hpp"

namespace session {

// A record's fields but its payload and session id (every replay takes the
// session from the journal it reads, never from a record).
struct RecordHead {
    std::string_view kind;
    const std::string* turn_id = nullptr;  // nothing: the record has none
    std::uint64_t seq_num = 0;
    std::uint32_t format_version = 0;
    std::uint64_t timestamp = 0;

    static RecordHead of(const records::SessionEvent& event) {
        return RecordHead{event.event_kind, event.turn_id ? &*event.turn_id : nullptr, event.seq_num,
                          event.format_version, event.timestamp};
    }
};

// The top-level members of a payload that a reader kept, each in a slot of
// its own whose room serves the next payload. Found as json::Value finds
// the members of the same payload built with only those members: the last
// of a repeated key counts, a nested object or array stands as null, and
// nothing is found in a payload that is not an object.
class PayloadMembers {
public:
    // A new payload, an object or not; no member of the last one is found
    // any more.
    void start(bool object) {
        object_ = object;
        ++generation_;
    }
    // The slot of a member of the current payload, found or made, now
    // found by that key; it holds whatever it last held until written.
    json::Value& slot(std::string_view key);

    [[nodiscard]] bool is_object() const { return object_; }
    [[nodiscard]] const json::Value* find(std::string_view key) const;
    [[nodiscard]] const std::string* find_string(std::string_view key) const {
        const json::Value* member = find(key);
        return member != nullptr ? member->if_string() : nullptr;
    }
    [[nodiscard]] bool member_is_true(std::string_view key) const {
        const json::Value* member = find(key);
        return member != nullptr && member->is_bool() && member->as_bool();
    }

private:
    struct Slot {
        std::string key;
        json::Value value;
        std::uint64_t generation = 0;  // of the payload that wrote it last
    };
    // As many as the keys a reader keeps: a few.
    std::vector<Slot> slots_;
    bool object_ = false;
    std::uint64_t generation_ = 1;
};

}  // namespace session
