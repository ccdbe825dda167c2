#pragma once
// The order in which directory listings are given: by file name as raw
// bytes, the same on every machine and locale.

#include <filesystem>

namespace records {

// Orders directory entries by their file names as raw bytes: no case
// folding, no locale, a name before any longer name it is a prefix of.
bool dir_entry_name_less(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b);

}  // namespace records
