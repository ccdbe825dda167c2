#pragma once
// Before an earlier turn may be continued, nothing it did may have changed
// the workspace in a way nobody can account for. The scan reads one turn's
// journal events and answers true when some tool operation may have had
// side effects of unknown outcome, or when the turn's records are
// incomplete in a way that hides this (a process clean-up that was not
// verified, a lost telemetry record).
//
// Records of the wrong shape never prove anything: a failure counts as
// harmless only when its stored error text shows that the tool stopped
// before it acted, so those texts are stored data and must not change.

#include <span>

#include "records/session_records.hpp"

namespace server {

// `events`: the events of one turn, in journal order.
bool has_unknown_tool_outcome(std::span<const records::SessionEvent> events);

}  // namespace server
