/*
 * Answers the store's time queries from the platform's real clocks, through one stateless object
 * shared by all callers.
 */
#include "session/store_clock.hpp"

#include "platform/clock.hpp"
#include "session/file_stamp.hpp"

namespace session {

namespace {

class SystemClock final : public StoreClock {
public:
    [[nodiscard]] std::uint64_t unix_millis() const override { return platform::unix_millis_now(); }
    [[nodiscard]] std::int64_t wall_ns() const override { return wall_clock_ns(); }
};

}  // namespace

const StoreClock& StoreClock::system() {
    // Built on the first call, once even when threads race, so the returned reference outlives the
    // call.
    static const SystemClock clock;
    return clock;
}

}  // namespace session
