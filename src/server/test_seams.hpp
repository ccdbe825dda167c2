#pragma once
// Points at which the tests' build can hold the agent, so that an
// end-to-end test kills it at exactly that moment. Each is named by an
// environment variable that holds the path of a file: when the agent
// reaches the point it creates the file, so the test knows, and then waits
// until it is killed. Builds for running are compiled without them
// (VEZ_TEST_SEAMS), and with the variable unset they do nothing.

namespace server {

// Just before a command's identity is recorded: its intent is on disk, its
// process is created and held, and nothing of the command has run.
// Variable: VEZ_TEST_HOLD_BEFORE_LAUNCH_RECORD.
void hold_before_launch_record_for_tests();

}  // namespace server
