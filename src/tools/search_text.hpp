#pragma once
// search_text: the lines of workspace files that hold a literal text or
// match a regular expression (RE2), with optional context lines, walked as a
// read-only scan.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/tool.hpp"

namespace tools {

inline constexpr std::uint64_t search_default_matches = 100;
inline constexpr std::uint64_t search_max_matches = 500;
inline constexpr std::size_t search_max_entries = 20'000;
inline constexpr std::uint64_t search_max_total_bytes = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t search_max_file_bytes = 10'485'760;

std::shared_ptr<const Tool> make_search_text_tool();

}  // namespace tools
