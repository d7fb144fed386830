/*
 * Defines the fuzz target for run_database_checked through the shared TANDREL_FUZZ_TARGET macro.
 */
#include "targets.h"

TANDREL_FUZZ_TARGET(tandrel::fuzz::run_database_checked)
