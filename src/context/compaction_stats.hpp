/*
 * Carries the figures and flags of a run as plain data, without checks of its own, so keeping the
 * members consistent is left to the code that fills them. In the context engine a record travels
 * by value through the fitting step: it comes back inside the compiled context on success, or
 * inside the error, with the overflow flags set, when the request is over budget. The schema below
 * pairs each member with its JSON key, and the list of roads at the end ties that schema to the
 * one compiled writer. The schema has to stand before that list is expanded, since the writer is
 * built from it.
 */
#pragma once
// What one compaction run did. Reported by the session compaction request
// (result and journal event) and added to a turn's metrics, always as a
// generic value, so its keys come out in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"

namespace context {

// A default-made record is a fresh one: counters 0, flags false, optional
// members absent, lists empty.
struct CompactionStats {
    std::uint64_t duplicate_observations_eliminated = 0;
    std::uint64_t superseded_file_reads_compacted = 0;  // always 0
    std::uint64_t tool_outputs_compacted = 0;
    // Compiling without compaction passes a fresh record through, so this and the other block
    // counters stay 0 there, although every block was kept.
    std::uint64_t blocks_retained = 0;
    std::uint64_t blocks_compacted = 0;
    std::uint64_t blocks_omitted = 0;            // always 0 in a compaction run
    std::uint64_t history_blocks_compacted = 0;  // always 0 in a compaction run
    // Zero in both token figures can simply mean that no compaction ran: the engine's plain
    // compile leaves them alone and puts its own figures in CompiledContext.
    std::uint64_t estimated_tokens_before = 0;
    std::uint64_t estimated_tokens_after = 0;
    // The one signed number of the record, since the unsigned type of the counters could not hold
    // a growth.
    std::int32_t reduction_percent = 0;  // negative when the estimate grew
    // The engine's fit clears this when the request is over a hard limit, whatever an earlier step
    // had set, so an overflowing record never claims the target.
    bool headroom_target_met = false;
    bool headroom_shortfall = false;
    bool hard_budget_overflow = false;  // set by the context engine's fit
    bool summarizable_history_available = false;
    std::uint64_t active_tool_exchanges = 0;
    bool model_summary_invoked = false;
    std::uint32_t model_summary_requests = 0;
    std::uint32_t model_summary_format_retries = 0;
    std::uint32_t model_summary_wrappers_removed = 0;
    std::vector<std::string> model_summary_failure_history;
    std::uint32_t model_summary_completed_generations = 0;
    bool model_summary_rejected = false;
    // The fit sets this together with hard_budget_overflow, just before the record is moved into
    // the error.
    bool task_request_locally_blocked = false;  // set by the context engine's fit
    std::uint32_t model_summary_locally_blocked_requests = 0;
    bool model_summary_succeeded = false;
    bool model_summary_accepted = false;
    std::uint64_t model_summary_duration_ms = 0;
    // Optional rather than 0, here and in the three counts below, so that a figure nobody supplied
    // stays distinct from a count of zero.
    std::optional<std::uint64_t> model_summary_input_tokens;
    std::optional<std::uint64_t> model_summary_output_tokens;
    std::optional<std::uint64_t> model_summary_cached_tokens;
    std::optional<std::uint64_t> model_summary_reasoning_tokens;
    std::vector<std::string> model_summary_request_ids;
    std::uint32_t model_summary_contract_version = 0;
    std::optional<std::string> model_summary_response_format;
    std::uint64_t model_summary_output_bytes = 0;
    // Empty optionals here and in the next two members mean that there is nothing to tell, which
    // an empty string would leave unclear.
    std::optional<std::string> model_summary_failure_category;
    std::optional<std::string> model_summary_schema_field;
    std::optional<std::string> model_summary_finish_reason;

    // Compares every member, the duration and the request ids included, so two runs with the same
    // effect on the context can still be unequal.
    friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
};

}  // namespace context

// Absent optional members are written as null, never left out.
template <>
struct json::Schema<context::CompactionStats> {
    using T = context::CompactionStats;
    static constexpr std::string_view name = "CompactionStats";
    // Each key is spelled exactly as its member, and the std::optional members are the ones listed
    // with json::optional. A member added to the struct needs a line here as well: without it the
    // code still compiles and equality still sees the member, but the written record lacks it.
    static constexpr auto fields = std::make_tuple(
        json::required("duplicate_observations_eliminated", &T::duplicate_observations_eliminated),
        json::required("superseded_file_reads_compacted", &T::superseded_file_reads_compacted),
        json::required("tool_outputs_compacted", &T::tool_outputs_compacted),
        json::required("blocks_retained", &T::blocks_retained),
        json::required("blocks_compacted", &T::blocks_compacted),
        json::required("blocks_omitted", &T::blocks_omitted),
        json::required("history_blocks_compacted", &T::history_blocks_compacted),
        json::required("estimated_tokens_before", &T::estimated_tokens_before),
        json::required("estimated_tokens_after", &T::estimated_tokens_after),
        json::required("reduction_percent", &T::reduction_percent),
        json::required("headroom_target_met", &T::headroom_target_met),
        json::required("headroom_shortfall", &T::headroom_shortfall),
        json::required("hard_budget_overflow", &T::hard_budget_overflow),
        json::required("summarizable_history_available", &T::summarizable_history_available),
        json::required("active_tool_exchanges", &T::active_tool_exchanges),
        json::required("model_summary_invoked", &T::model_summary_invoked),
        json::required("model_summary_requests", &T::model_summary_requests),
        json::required("model_summary_format_retries", &T::model_summary_format_retries),
        json::required("model_summary_wrappers_removed", &T::model_summary_wrappers_removed),
        json::required("model_summary_failure_history", &T::model_summary_failure_history),
        json::required("model_summary_completed_generations", &T::model_summary_completed_generations),
        json::required("model_summary_rejected", &T::model_summary_rejected),
        json::required("task_request_locally_blocked", &T::task_request_locally_blocked),
        json::required("model_summary_locally_blocked_requests", &T::model_summary_locally_blocked_requests),
        json::required("model_summary_succeeded", &T::model_summary_succeeded),
        json::required("model_summary_accepted", &T::model_summary_accepted),
        json::required("model_summary_duration_ms", &T::model_summary_duration_ms),
        json::optional("model_summary_input_tokens", &T::model_summary_input_tokens),
        json::optional("model_summary_output_tokens", &T::model_summary_output_tokens),
        json::optional("model_summary_cached_tokens", &T::model_summary_cached_tokens),
        json::optional("model_summary_reasoning_tokens", &T::model_summary_reasoning_tokens),
        json::required("model_summary_request_ids", &T::model_summary_request_ids),
        json::required("model_summary_contract_version", &T::model_summary_contract_version),
        json::optional("model_summary_response_format", &T::model_summary_response_format),
        json::required("model_summary_output_bytes", &T::model_summary_output_bytes),
        json::optional("model_summary_failure_category", &T::model_summary_failure_category),
        json::optional("model_summary_schema_field", &T::model_summary_schema_field),
        json::optional("model_summary_finish_reason", &T::model_summary_finish_reason));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_CONTEXT_COMPACTION_STATS_ROADS(mode)     \
    VEZ_VALUE_WRITER(mode, context::CompactionStats)
// Expanded here in extern mode, so that including files refer to the copy in codecs.cpp. The macro
// stays defined after this line because codecs.cpp expands it again, in the mode that
// instantiates.
VEZ_CONTEXT_COMPACTION_STATS_ROADS(VEZ_ROADS_EXTERN)
