// The one list of built-in tools, in registration order.

#include "tools/apply_edits.hpp"
#include "tools/edit_file.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_status.hpp"
#include "tools/list_files.hpp"
#include "tools/read_file.hpp"
#include "tools/read_files.hpp"
#include "tools/registry.hpp"
#include "tools/run_command.hpp"
#include "tools/search_text.hpp"
#include "tools/write_file.hpp"

namespace tools {

// Nothing is discovered automatically: a new built-in tool needs its header included above and an
// entry in this list, and its place there sets its place in the registration order.
void register_builtin_tools(ToolRegistry& registry) {
    // Seven entries come from make_ functions; the last three are constructed directly, which
    // needs their class definitions from the headers.
    registry.register_tools({make_read_file_tool(), make_read_files_tool(), make_list_files_tool(),
                             make_search_text_tool(), make_write_file_tool(), make_edit_file_tool(),
                             make_apply_edits_tool(), std::make_shared<RunCommandTool>(),
                             std::make_shared<GitStatusTool>(), std::make_shared<GitDiffTool>()});
}

}  // namespace tools
