// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "build_info/build_info.hpp"

VEZ_BUILD_INFO_BUILD_INFO_ROADS(VEZ_ROADS_INSTANTIATE)
