// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

#include "providers/chat_messages.hpp"

template struct json::RecordWriter<providers::ProviderMessage>;
