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

}  // namespace platform
