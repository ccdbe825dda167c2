/*
 * Builds each kind of context error from its figures and turns it into the sentence a user reads.
 * The kinds share one flat record: a named maker sets the kind and the members that belong to it,
 * and the others keep their defaults. The text is formed later, from the kind, so a maker and its
 * case in to_string must agree on which members carry what.
 */
#include "context/context_error.hpp"

#include <fmt/core.h>

#include <utility>

namespace context {

// `tokens` holds what the mandatory part needs, and the tool-schema figure is a share of it, not
// an addition to it.
ContextError ContextError::mandatory_over_budget(std::uint64_t required_tokens, std::uint64_t budget_tokens,
                                                 std::uint64_t tool_schema_tokens) {
    ContextError e;
    e.kind = ContextErrorKind::MandatoryContextOverBudget;
    e.tokens = required_tokens;
    e.budget_tokens = budget_tokens;
    e.tool_schema_tokens = tool_schema_tokens;
    return e;
}

// Takes both pairs of figures because either limit can be the one exceeded: 130000/128000 tokens
// beside 400000/524288 bytes is over on tokens alone.
ContextError ContextError::compiled_over_budget(std::uint64_t estimated_tokens, std::uint64_t budget_tokens,
                                                std::uint64_t serialized_bytes, std::uint64_t budget_bytes,
                                                CompactionStats stats) {
    ContextError e;
    e.kind = ContextErrorKind::CompiledContextOverBudget;
    e.tokens = estimated_tokens;
    e.budget_tokens = budget_tokens;
    e.bytes = serialized_bytes;
    e.budget_bytes = budget_bytes;
    e.stats = std::move(stats);
    return e;
}

// The stats travel with the error for callers that report the run; the text shows only the reason.
ContextError ContextError::summarization_failed(std::string reason, CompactionStats stats) {
    ContextError e;
    e.kind = ContextErrorKind::SummarizationFailed;
    e.reason = std::move(reason);
    e.stats = std::move(stats);
    return e;
}

// Uses the byte members for a file's size and its maximum, where an over-budget request keeps its
// serialized size and byte limit.
ContextError ContextError::instructions_too_large(std::uint64_t file_size, std::uint64_t maximum) {
    ContextError e;
    e.kind = ContextErrorKind::ProjectInstructionsTooLarge;
    e.bytes = file_size;
    e.budget_bytes = maximum;
    return e;
}

ContextError ContextError::compilation_failed(std::string reason) {
    ContextError e;
    e.kind = ContextErrorKind::CompilationFailed;
    e.reason = std::move(reason);
    return e;
}

// The error text goes into `reason`, as in the maker above; only the kind decides which sentence
// it ends up in.
ContextError ContextError::file_io(std::string error) {
    ContextError e;
    e.kind = ContextErrorKind::ContextFileIo;
    e.reason = std::move(error);
    return e;
}

// Reads only members that the maker of the same kind has set, so an error put together by hand
// would print default figures.
std::string ContextError::to_string() const {
    switch (kind) {
        case ContextErrorKind::MandatoryContextOverBudget:
            return fmt::format(
                "Mandatory context (instructions, current user prompt, and {} estimated tool-schema tokens) exceeds "
                "budget (required {} tokens, budget {} tokens)",
                tool_schema_tokens, tokens, budget_tokens);
        case ContextErrorKind::CompiledContextOverBudget:
            return fmt::format("Compiled context exceeds configured budget (estimated {}/{} tokens, serialized {}/{} bytes)",
                               tokens, budget_tokens, bytes, budget_bytes);
        case ContextErrorKind::SummarizationFailed:
            return fmt::format("Context summarization failed; previous context was preserved: {}", reason);
        case ContextErrorKind::ProjectInstructionsTooLarge:
            return fmt::format(
                "Project instruction file AGENTS.md exceeds maximum allowed size ({} bytes > {} bytes)", bytes,
                budget_bytes);
        case ContextErrorKind::CompilationFailed:
            return fmt::format("Context compilation failed: {}", reason);
        case ContextErrorKind::ContextFileIo:
            return fmt::format("I/O error reading context file: {}", reason);
    }
    // Reached only if the kind holds a value outside the cases above, so that even then a text is
    // returned.
    return fmt::format("Context compilation failed: {}", reason);
}

}  // namespace context
