#pragma once
// Reads AGENTS.md files: the workspace root's at the start of a turn, and
// those of every folder between the root and the paths a response's tool
// calls are about to touch. Synchronous file I/O on the caller's task. A
// turn may keep what its lookups learnt about folders (InstructionLookups,
// below); file contents are never kept (the turn keeps its own record of
// what it loaded).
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
#include <memory>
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

class InstructionLookups;

// For each touched path in order, the AGENTS.md files from the workspace
// root down to the path's folder (the path itself when it is a folder),
// each file at most once across all paths. With `lookups`, what earlier
// lookups learnt is used again where nothing it rests on has changed.
std::expected<std::vector<records::ProjectInstructions>, ContextError> find_project_instructions(
    const tools::ToolWorkspace& workspace, const std::vector<std::string>& touched_paths, std::uint64_t max_bytes,
    InstructionLookups* lookups = nullptr);

// What a turn's lookups learn, kept for the next one: the folders each
// touched path leads through, and the folders that hold no AGENTS.md. A
// model touches the same few folders step after step, and looking at each
// again costs several system calls a step.
//
// Nothing is kept unless it can be checked for free: every folder it rests
// on is watched (inotify) before it is looked at, so a change made after
// that is reported to the next lookup, which forgets what the change could
// affect (an entry of that name in that folder; everything when a watched
// folder itself moves or goes, or when the report queue overflowed). The
// root's path must still name the folder watched, which the next lookup
// checks first. Files found are read again by every lookup: an edit made
// through another name of the file would reach no watch. Only plain
// relative paths that meet no link are kept; without inotify nothing is,
// and every lookup looks at everything.
class InstructionLookups {
public:
    InstructionLookups();
    ~InstructionLookups();
    InstructionLookups(InstructionLookups&&) noexcept;
    InstructionLookups& operator=(InstructionLookups&&) noexcept;

    struct State;

private:
    friend std::expected<std::vector<records::ProjectInstructions>, ContextError> find_project_instructions(
        const tools::ToolWorkspace&, const std::vector<std::string>&, std::uint64_t, InstructionLookups*);

    std::unique_ptr<State> state_;  // made at the first lookup
};

}  // namespace context
