#pragma once
// list_files: the files and folders below a workspace folder, to a bounded
// depth and a bounded count, walked as a read-only scan.

#include <cstddef>
#include <memory>

#include "tools/tool.hpp"

namespace tools {

inline constexpr std::size_t list_files_default_depth = 1;
inline constexpr std::size_t list_files_max_depth = 64;
inline constexpr std::size_t list_files_max_visited = 20'000;
inline constexpr std::size_t list_files_max_listed = 5'000;

std::shared_ptr<const Tool> make_list_files_tool();

}  // namespace tools
