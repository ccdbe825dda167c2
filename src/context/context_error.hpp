#pragma once
// Every way the context subsystem can fail. The display texts reach the
// user as the text a turn ends with, so they never change.

#include <cstdint>
#include <optional>
#include <string>

#include "context/compaction_stats.hpp"

namespace context {

enum class ContextErrorKind : std::uint8_t {
    MandatoryContextOverBudget,  // "Mandatory context (instructions, current user prompt, and {} estimated tool-schema tokens) exceeds budget (required {} tokens, budget {} tokens)"
    CompiledContextOverBudget,   // "Compiled context exceeds configured budget (estimated {}/{} tokens, serialized {}/{} bytes)"
    SummarizationFailed,         // "Context summarization failed; previous context was preserved: {}"
    ProjectInstructionsTooLarge, // "Project instruction file AGENTS.md exceeds maximum allowed size ({} bytes > {} bytes)"
    CompilationFailed,           // "Context compilation failed: {}"
    ContextFileIo,               // "I/O error reading context file: {}"
};

struct ContextError {
    ContextErrorKind kind = ContextErrorKind::CompilationFailed;
    // Token figures: MandatoryContextOverBudget (required, budget and
    // tool-schema tokens) and CompiledContextOverBudget (estimated, budget).
    std::uint64_t tokens = 0;
    std::uint64_t budget_tokens = 0;
    std::uint64_t tool_schema_tokens = 0;
    // Byte figures: CompiledContextOverBudget (serialized, budget) and
    // ProjectInstructionsTooLarge (file size, maximum).
    std::uint64_t bytes = 0;
    std::uint64_t budget_bytes = 0;
    // SummarizationFailed, CompilationFailed, ContextFileIo.
    std::string reason;
    // CompiledContextOverBudget and SummarizationFailed: the statistics as
    // they stood at the failure.
    std::optional<CompactionStats> stats;

    static ContextError mandatory_over_budget(std::uint64_t required_tokens, std::uint64_t budget_tokens,
                                              std::uint64_t tool_schema_tokens);
    static ContextError compiled_over_budget(std::uint64_t estimated_tokens, std::uint64_t budget_tokens,
                                             std::uint64_t serialized_bytes, std::uint64_t budget_bytes,
                                             CompactionStats stats);
    static ContextError summarization_failed(std::string reason, CompactionStats stats);
    static ContextError instructions_too_large(std::uint64_t file_size, std::uint64_t maximum);
    static ContextError compilation_failed(std::string reason);
    static ContextError file_io(std::string error);

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ContextError&, const ContextError&) = default;
};

}  // namespace context
