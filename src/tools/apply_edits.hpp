#pragma once
// apply_edits: edit_file over several files as one batch. Every file is
// checked and computed before any is written; a failed write puts back the
// files already written.

#include "tools/registry.hpp"

namespace tools {

ToolHandle make_apply_edits_tool();

}  // namespace tools
