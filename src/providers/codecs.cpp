// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "providers/chat_messages.hpp"

VEZ_PROVIDERS_CHAT_MESSAGES_ROADS(VEZ_ROADS_INSTANTIATE)
