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
#include <string>
#include <string_view>

#include "session/store.hpp"

namespace session {

using EventListPiece = std::function<void(std::string_view piece)>;

// Checks what can fail the lenient reading of the journal (a missing or
// unreadable journal, a line that is not UTF-8; SessionStore::load_events)
// without writing anything. Every line is checked, every time: a line
// another program rewrote in place, followed by an append, leaves a
// journal that looks as if it had only grown, so nothing found sound by an
// earlier reading is taken on trust. Gives the journal's size when the
// check began: a listing that ends there lists the lines checked, however
// the journal grew since.
StoreResult<std::uint64_t> check_event_list(const SessionStore& store, std::string_view session_id);

// Writes the events load_events reads from the journal's first `end` bytes
// (JournalQuery::kJournalEnd: all of it) to `put`, as json::write_compact of
// the list of their to_value() writes them; damaged lines are skipped with
// load_events' warnings on standard error. The array is closed even when
// the reading fails part-way; its failure is returned. A piece is good only
// for the length of the call that hands it over: its bytes are reused.
StoreResult<void> write_event_list(const SessionStore& store, std::string_view session_id, std::uint64_t end,
                                   const EventListPiece& put);

}  // namespace session
