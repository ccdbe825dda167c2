#pragma once
// The task report: a machine-readable summary of one turn, built only from
// the session's journal (never from live state), so it can be exported
// after the agent stopped, from a copy of the storage root.
//
//   auto report = session::build_task_report(store, "sess-1", "turn-1", true);
//   std::string line = report->serialize();   // compact, declaration order
//
// The figures come from the telemetry payloads (telemetry.hpp), read back
// by key; a member of the wrong JSON type counts as absent, and whatever
// cannot be paired shows up as "partial" or "missing" telemetry rather than
// failing the build.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "platform/clock.hpp"
#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "session/store.hpp"

namespace session {

struct TaskReport {
    std::uint32_t schema_version = 2;
    std::string task_id;  // the turn id: one turn is one task
    std::string session_id;
    std::string turn_id;
    bool agent_completed = false;
    // "completed", "failed", "cancelled", "interrupted", or "incomplete"
    // when the turn has no terminal event.
    std::string completion_status = "incomplete";
    std::optional<bool> objective_success;  // verified outside the agent
    std::string telemetry_status = "missing";  // "complete", "partial" or "missing"
    bool telemetry_complete = false;
    std::uint64_t model_invocation_count = 0;
    // {event, record, timestamp} per telemetry event of the turn, in journal
    // order.
    std::vector<json::Value> model_invocation_events;
    std::uint64_t tool_invocation_count = 0;
    std::vector<json::Value> tool_invocation_events;
    records::DetailedUsage provider_usage;
    std::optional<std::string> usage_provenance;
    // No provider reports what a call cost; kept so readers of the report
    // need not change when one does.
    std::optional<double> actual_billed_cost;
    std::uint64_t duration_ms = 0;
    std::vector<std::string> errors;
    std::uint64_t incomplete_responses = 0;
    std::vector<std::string> provider_request_ids;  // distinct, ascending byte order

    // Compact, every member in declaration order, absent ones as null.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const TaskReport&, const TaskReport&) = default;
};

// Builds the report of `turn_id` from a session's journal events (journal
// order). `now_unix_ms` ends the duration of a turn that has not ended yet.
TaskReport task_report_from_events(std::span<const records::SessionEvent> events, std::string_view session_id,
                                   std::string_view turn_id, std::optional<bool> objective_success,
                                   std::uint64_t now_unix_ms);

// Reads the session's journal once with the lenient reader (its warnings
// written as it goes) and builds the report; the reader's error (NotFound
// for an unknown session) otherwise. Holds the records of `turn_id` only,
// one at a time, and one journal line. Writes nothing and takes no lock of
// the storage root. `now_unix_ms` is asked once the journal is read.
StoreResult<TaskReport> build_task_report(const SessionStore& store, std::string_view session_id,
                                          std::string_view turn_id, std::optional<bool> objective_success,
                                          std::uint64_t (*now_unix_ms)() = platform::unix_millis_now);

// Whether a report's errors record a journaled telemetry gap.
bool find_telemetry_persistence_gap(std::span<const std::string> errors);

}  // namespace session

template <>
struct json::Schema<session::TaskReport> {
    using T = session::TaskReport;
    static constexpr std::string_view name = "TaskReport";
    static constexpr auto fields = std::make_tuple(
        json::required("schema_version", &T::schema_version),
        json::required("task_id", &T::task_id),
        json::required("session_id", &T::session_id),
        json::required("turn_id", &T::turn_id),
        json::required("agent_completed", &T::agent_completed),
        json::required("completion_status", &T::completion_status),
        json::optional("objective_success", &T::objective_success),
        json::required("telemetry_status", &T::telemetry_status),
        json::required("telemetry_complete", &T::telemetry_complete),
        json::required("model_invocation_count", &T::model_invocation_count),
        json::required("model_invocation_events", &T::model_invocation_events),
        json::required("tool_invocation_count", &T::tool_invocation_count),
        json::required("tool_invocation_events", &T::tool_invocation_events),
        json::required("provider_usage", &T::provider_usage),
        json::optional("usage_provenance", &T::usage_provenance),
        json::optional("actual_billed_cost", &T::actual_billed_cost),
        json::required("duration_ms", &T::duration_ms),
        json::required("errors", &T::errors),
        json::required("incomplete_responses", &T::incomplete_responses),
        json::required("provider_request_ids", &T::provider_request_ids));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_SESSION_REPORT_ROADS(mode)    \
    VEZ_WRITER(mode, session::TaskReport)
VEZ_SESSION_REPORT_ROADS(VEZ_ROADS_EXTERN)
