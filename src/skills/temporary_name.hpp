#pragma once
// The random part of the names of temporary files and folders that skill
// installs, updates and removals make beside what they replace.

#include <string>

namespace skills {

// Six random ASCII letters or digits, for temporary names.
std::string random_name_suffix();

}  // namespace skills
