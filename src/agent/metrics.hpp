#pragma once
// Updates of a turn's TurnMetrics record. The record belongs to the turn's
// task; events carry copies. Counters saturate, ratios are rounded to three
// decimals and left out rather than divided by zero.

#include <cstdint>

#include "records/context_records.hpp"
#include "records/session_records.hpp"

namespace agent {

// round(x * 1000) / 1000, halves away from zero.
double round3(double value);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

// Adds one usage report: every counter present in the report is added to
// the turn's (an absent turn counter counting as 0); absent ones leave the
// turn's value alone. Then recomputes the derived fields.
void add_usage(records::TurnMetrics& metrics, const records::DetailedUsage& report);

// Sets total_turn_duration_ms and the three ratios from the counters.
void recompute_derived(records::TurnMetrics& metrics);

}  // namespace agent
