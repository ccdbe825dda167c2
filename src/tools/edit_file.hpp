#pragma once
// edit_file: exact, unique replacements in one existing file, guarded by the
// content hash the model last read.

#include "tools/registry.hpp"

namespace tools {

ToolHandle make_edit_file_tool();

}  // namespace tools
