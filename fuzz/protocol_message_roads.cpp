// The envelope's record roads, compiled into the fuzz target with the
// envelope reader: the program takes them from protocol/codecs.cpp, which
// would bring every other protocol record with it.
#include "protocol/message.hpp"

VEZ_PROTOCOL_MESSAGE_ROADS(VEZ_ROADS_INSTANTIATE)
