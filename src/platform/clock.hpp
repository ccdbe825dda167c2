#pragma once
// The two clock readings records carry: wall-clock Unix milliseconds (0 when
// the clock reads before 1970) and milliseconds elapsed on the steady clock.

#include <chrono>
#include <cstdint>

namespace platform {

inline std::uint64_t unix_millis_now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A total of many timed readings, shown in whole milliseconds. Adding each
// reading's whole milliseconds would drop up to one per reading, and a total
// of many readings under a millisecond would stay near zero; this keeps the
// exact sum and shows its whole milliseconds.
class MillisecondTotal {
public:
    // Adds the time since `since`; the new total.
    std::uint64_t add_since(std::chrono::steady_clock::time_point since) {
        return add(std::chrono::steady_clock::now() - since);
    }
    std::uint64_t add(std::chrono::steady_clock::duration reading) {
        if (reading.count() > 0) sum_ += reading;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sum_).count());
    }

private:
    std::chrono::steady_clock::duration sum_{};
};

}  // namespace platform
