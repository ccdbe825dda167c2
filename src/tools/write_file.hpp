#pragma once
// write_file: stores a complete text as a file in the workspace, creating it
// (and missing folders) or replacing it atomically. Replacing an existing
// file needs the content hash the model last read.

#include "tools/registry.hpp"

namespace tools {

ToolHandle make_write_file_tool();

}  // namespace tools
