#pragma once
// A session's events as the one JSON array of their generic values
// (records::SessionEvent::to_value, written compact), written while the
// journal is read and handed on a piece at a time: a reader of a long
// session holds a line of it, never a tree of every event.
//
//   auto end = session::check_event_list(store, id);    // what could fail, before anything is written
//   if (end) session::write_event_list(store, id, *end, put);  // "[...]" to put, warnings to standard error
//
// An event whose line is as the store writes it, with a payload already in
// its compact form (json/compact_form.hpp), is written from the line's own
// bytes, members put in the order of their keys; any other line is read
// and written anew.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "session/store.hpp"

namespace session {

using EventListPiece = std::function<void(std::string_view piece)>;

// Checks what can fail the lenient reading of the journal (a missing or
// unreadable journal, a line that is not UTF-8; SessionStore::load_events)
// without writing anything. Gives the journal's size when the check began:
// a listing that ends there lists the lines checked, however the journal
// grew since. With `sound`, a mark up to which this process already found
// every line sound (read whole by a strict reading, or checked here), the
// check is skipped when the journal is the very file it was, unchanged
// since: the same size, modification and change times, taken once the
// clock had moved past them. Any other journal is checked whole: a line
// another program rewrote in place, followed by an append, leaves a
// journal that looks as if it had only grown, so growth proves nothing of
// the lines before it. The mark is moved to the last line checked; after a
// failure it is not one to go on from.
StoreResult<std::uint64_t> check_event_list(const SessionStore& store, std::string_view session_id,
                                            JournalMark* sound = nullptr);

// Where each of the sessions read last had every line found sound, for
// check_event_list: a front end opens its sessions again and again, and the
// agent's start-up has just read every journal whole. Bounded: the least
// recently used go first. Not locked: used only by the requests the main
// loop answers, one at a time.
class SoundJournals {
public:
    static constexpr std::size_t kSessions = 256;

    // The mark kept for the session, given up to the caller; an empty one
    // (no line) when none is kept.
    JournalMark take(std::string_view session_id);
    void keep(std::string_view session_id, const JournalMark& mark);
    void clear();

private:
    struct Entry {
        JournalMark mark;
        std::uint64_t used = 0;
    };
    std::map<std::string, Entry, std::less<>> entries_;
    std::uint64_t uses_ = 0;
};

// Writes the events load_events reads from the journal's first `end` bytes
// (kJournalEnd: all of it) to `put`, as json::write_compact of
// the list of their to_value() writes them; damaged lines are skipped with
// load_events' warnings on standard error. The array is closed even when
// the reading fails part-way; its failure is returned. A piece is good only
// for the length of the call that hands it over: its bytes are reused.
StoreResult<void> write_event_list(const SessionStore& store, std::string_view session_id, std::uint64_t end,
                                   const EventListPiece& put);

}  // namespace session
