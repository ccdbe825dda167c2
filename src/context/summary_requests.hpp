#pragma once
// Asks the model for a structured summary of the summarisable history: the
// history becomes ordered text fragments, cut into chunks that each fit one
// request, one request per chunk (one repair retry after a malformed answer
// in the whole run), and the partial summaries are fed back in until one
// summary remains. Requests go out one at a time on the caller's thread;
// every wait is bounded by a time limit and observes the caller's
// cancellation. Every attempt and its outcome is counted in the run's
// statistics, which the caller owns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "context/compaction_stats.hpp"
#include "context/context_engine.hpp"
#include "context/structured_summary.hpp"
#include "providers/chat_messages.hpp"
#include "providers/model_provider.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"

namespace context {

// The longest wait for a summary response to start, and for each next item
// of its stream. There is no overall deadline.
inline constexpr std::chrono::milliseconds kSummaryTimeLimit{180'000};
// Requests a whole summary run may send.
inline constexpr std::uint32_t kSummaryRequestLimit = 24;

// Where and how the summary requests of one run are sent.
struct SummaryRequestContext {
    const providers::ModelProvider& provider;
    std::string model_id;  // empty: the provider's configured model
    records::ReasoningSelection reasoning = records::ReasoningSelection::Auto;
    std::optional<std::string> session_id;
    // The turn's cancellation; a token that can never be stopped means none.
    std::stop_token cancel;
    // Production always waits kSummaryTimeLimit. Only tests shorten it; no
    // command-line option or protocol member reaches it.
    std::chrono::milliseconds time_limit = kSummaryTimeLimit;
};

// The summary of the summarisable history of `blocks` (not modified), or a
// failure message; the failure's category, if any, is left in the stats.
std::expected<StructuredContextSummary, std::string> summarize_context_history(
    const std::vector<records::ContextBlock>& blocks, const ContextBudget& budget,
    const SummaryRequestContext& request, std::uint32_t request_limit, CompactionStats& stats);

// One attempt for one chunk of pieces.
std::expected<StructuredContextSummary, std::string> request_context_summary(
    const std::vector<std::string>& chunk, const ContextBudget& budget, const SummaryRequestContext& request,
    bool repair, CompactionStats& stats);

// The system instruction and the user message carrying the pieces.
std::vector<providers::ProviderMessage> build_summary_request(const std::vector<std::string>& chunk);

struct SummaryRequestFit {
    bool fits = false;
    std::uint64_t estimated_tokens = 0;
};
// Measures the messages' compact request text against the budget's token
// and byte limits.
SummaryRequestFit summary_request_fits(const std::vector<providers::ProviderMessage>& messages,
                                       const ContextBudget& budget);

// Pieces that each fit one request (fragments halved by characters until
// they do), grouped greedily into chunks that fit one request. The
// fragments are moved into the pieces, not copied.
std::expected<std::vector<std::vector<std::string>>, std::string> split_history_to_budget(
    std::vector<std::string> fragments, const ContextBudget& budget);

}  // namespace context
