// The one list of built-in tools. Each tool adds one include and one
// register_tool line in its own slot below; the slots are kept apart by a
// blank line so that tools added on different branches merge cleanly.
// Registration order: read_file, read_files, list_files, search_text,
// write_file, edit_file, apply_edits, run_command, git_status, git_diff.

#include "tools/registry.hpp"

#include "tools/read_file.hpp"

#include "tools/read_files.hpp"

#include "tools/list_files.hpp"

#include "tools/search_text.hpp"

#include "tools/write_file.hpp"

#include "tools/edit_file.hpp"

#include "tools/apply_edits.hpp"

// run_command
#include "tools/run_command.hpp"

// git_status
#include "tools/git_status.hpp"

// git_diff
#include "tools/git_diff.hpp"

namespace tools {

void register_builtin_tools(ToolRegistry& registry) {
    registry.register_tool(make_read_file_tool());

    registry.register_tool(make_read_files_tool());

    registry.register_tool(make_list_files_tool());

    registry.register_tool(make_search_text_tool());

    registry.register_tool(make_write_file_tool());

    registry.register_tool(make_edit_file_tool());

    registry.register_tool(make_apply_edits_tool());

    // run_command
    registry.register_tool(std::make_shared<RunCommandTool>());

    // git_status
    registry.register_tool(std::make_shared<GitStatusTool>());

    // git_diff
    registry.register_tool(std::make_shared<GitDiffTool>());
}

}  // namespace tools
