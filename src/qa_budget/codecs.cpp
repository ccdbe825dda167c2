// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "qa_budget/ledger.hpp"

VEZ_QA_BUDGET_LEDGER_ROADS(VEZ_ROADS_INSTANTIATE)
