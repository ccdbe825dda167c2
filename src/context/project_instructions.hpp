#pragma once
// Reads AGENTS.md files: the workspace root's at the start of a turn, and
// those of every folder between the root and the paths a response's tool
// calls are about to touch. Synchronous file I/O on the caller's task;
// nothing is cached here (the turn keeps its own record of what it loaded).
//
// A path the workspace guard turns away names no instructions: the tool's
// own guard refuses the call itself, so finding instructions skips it
// rather than ending the turn. An AGENTS.md that leads outside the
// workspace (a link) counts as absent, with a warning, and is never read.
// Files are read through the workspace root's descriptor, so a folder
// swapped for a link after the guard resolved the path leads nowhere; a FIFO
// or device is looked at, never opened.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context_error.hpp"
#include "records/context_records.hpp"
#include "tools/tool.hpp"

namespace context {

inline constexpr std::string_view kProjectInstructionsFileName = "AGENTS.md";

// `requested` is relative to the workspace root ("AGENTS.md" for the root
// file). Absent when there is no such regular file. A file above `max_bytes`
// is refused whole, never cut.
std::expected<std::optional<records::ProjectInstructions>, ContextError> load_project_instructions(
    const tools::ToolWorkspace& workspace, std::string_view requested, std::uint64_t max_bytes);

// For each touched path in order, the AGENTS.md files from the workspace
// root down to the path's folder (the path itself when it is a folder),
// each file at most once across all paths.
std::expected<std::vector<records::ProjectInstructions>, ContextError> find_project_instructions(
    const tools::ToolWorkspace& workspace, const std::vector<std::string>& touched_paths, std::uint64_t max_bytes);

}  // namespace context
