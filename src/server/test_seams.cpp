/*
 * Signals a waiting test through a file, then sleeps forever; without the build flag the function
 * is empty.
 */
#include "server/test_seams.hpp"

#ifdef VEZ_TEST_SEAMS
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#endif

namespace server {

void hold_before_launch_record_for_tests() {
#ifdef VEZ_TEST_SEAMS
    const char* signal_file = std::getenv("VEZ_TEST_HOLD_BEFORE_LAUNCH_RECORD");
    if (signal_file == nullptr || *signal_file == '\0') return;
    // The temporary stream is closed at the end of this statement, before the wait begins.
    std::ofstream(signal_file).flush();
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
}

}  // namespace server
