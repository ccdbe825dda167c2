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
#include <string>
#include <string_view>
#include <vector>

#include "records/session_records.hpp"

namespace server {

// A tool call whose outcome is unknown, named as the journal names it. A
// part no record gives is empty: a clean-up record without a start names
// no tool, and a lost telemetry record names no call at all.
struct UnknownOutcomeCall {
    std::string tool_name;
    std::string call_id;

    friend bool operator==(const UnknownOutcomeCall&, const UnknownOutcomeCall&) = default;
};

// `events`: the events of one turn, in journal order. Every call whose
// outcome is unknown, each once, in the order the calls began (one whose
// start is not journaled where the journal first shows it); empty when the
// turn left nothing unknown.
std::vector<UnknownOutcomeCall> unknown_tool_outcomes(std::span<const records::SessionEvent> events);
bool has_unknown_tool_outcome(std::span<const records::SessionEvent> events);

// Whether the scan reads events of this kind: a reader that gathers a
// turn's events for it may let every other kind go.
bool read_by_unknown_outcome_scan(std::string_view kind);

}  // namespace server
