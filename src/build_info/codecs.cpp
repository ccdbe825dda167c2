// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

#include "build_info/build_info.hpp"

template struct json::RecordWriter<build_info::BuildInfo>;
template struct json::RecordValueWriter<build_info::BuildInfo>;
