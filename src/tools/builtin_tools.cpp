// The one list of built-in tools. Each tool adds one include and one
// register_tool line in its own slot below; the slots are kept apart by a
// blank line so that tools added on different branches merge cleanly.
// Registration order: read_file, read_files, list_files, search_text,
// write_file, edit_file, apply_edits, run_command, git_status, git_diff.

#include "tools/registry.hpp"

// read_file

// read_files

// list_files

// search_text

// write_file
#include "tools/write_file.hpp"

// edit_file
#include "tools/edit_file.hpp"

// apply_edits
#include "tools/apply_edits.hpp"

// run_command

// git_status

// git_diff

namespace tools {

void register_builtin_tools([[maybe_unused]] ToolRegistry& registry) {
    // read_file

    // read_files

    // list_files

    // search_text

    // write_file
    registry.register_tool(make_write_file_tool());

    // edit_file
    registry.register_tool(make_edit_file_tool());

    // apply_edits
    registry.register_tool(make_apply_edits_tool());

    // run_command

    // git_status

    // git_diff
}

}  // namespace tools
