// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

#include "qa_budget/ledger.hpp"

template struct json::RecordTextReader<qa_budget::ScopeLedger>;
template struct json::RecordWriter<qa_budget::ScopeLedger>;
template struct json::RecordTextReader<qa_budget::QaLedgerState>;
template struct json::RecordWriter<qa_budget::QaLedgerState>;
