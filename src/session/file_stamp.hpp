#pragma once
// The session store keeps what it knows of a session in memory and uses it
// only while the file still carries the stamp it had when the store last
// read or wrote it (platform/file_stamp.hpp says when a stamp can be
// trusted).

#include "platform/file_stamp.hpp"

namespace session {

using platform::FileStamp;
using platform::settled;
using platform::wall_clock_ns;

}  // namespace session
