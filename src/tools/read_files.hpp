#pragma once
// read_files: up to fifty read_file requests in one call, eight read at a
// time, answered in request order, each as a success or an error of its own.

#include <cstddef>
#include <memory>

#include "tools/tool.hpp"

namespace tools {

inline constexpr std::size_t read_files_max_requests = 50;
inline constexpr std::size_t read_files_parallel_reads = 8;

std::shared_ptr<const Tool> make_read_files_tool();

}  // namespace tools
