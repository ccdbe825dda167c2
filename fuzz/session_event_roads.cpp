// The journal line's reader and writer, compiled into the fuzz target: the
// program takes them from records/codecs.cpp, which would bring every other
// record with it.
#include "records/session_records.hpp"

VEZ_TEXT_READER(VEZ_ROADS_INSTANTIATE, records::SessionEvent)
VEZ_WRITER(VEZ_ROADS_INSTANTIATE, records::SessionEvent)
