#pragma once
// Where the session store reads the time: the Unix milliseconds its records
// carry, and the wall-clock nanoseconds a file stamp is taken at
// (file_stamp.hpp). One object serves both, so a test can set the time the
// store sees without waiting for it to pass; the store keeps a pointer to
// it, and an append reads it through one virtual call.
//
// File modification times still come from the kernel: a clock set ahead of
// them makes the store trust stamps a real clock would not yet trust.

#include <cstdint>

namespace session {

class StoreClock {
public:
    virtual ~StoreClock() = default;
    // Unix milliseconds (0 before 1970).
    [[nodiscard]] virtual std::uint64_t unix_millis() const = 0;
    // Wall-clock nanoseconds, the clock file modification times are read from.
    [[nodiscard]] virtual std::int64_t wall_ns() const = 0;

    // The real clocks.
    static const StoreClock& system();
};

}  // namespace session
