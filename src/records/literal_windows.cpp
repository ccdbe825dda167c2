/*
 * Moves the cursor kept in the windows object past one match per call, so "aa" is found twice in
 * "aaa".
 */
#include "records/literal_windows.hpp"

namespace records {

bool find_next_literal_window(LiteralWindows& windows, std::string_view needle) {
    // One past the end, because an empty needle still matches at the end itself; windows_left()
    // then stays 0.
    const std::size_t exhausted = windows.haystack_.size() + 1;
    if (needle.size() != windows.window_length_ || windows.windows_left() == 0) {
        windows.position_ = exhausted;
        return false;
    }
    const std::size_t found = windows.haystack_.find(needle, windows.position_);
    if (found == std::string_view::npos) {
        windows.position_ = exhausted;
        return false;
    }
    windows.position_ = found + 1;
    return true;
}

}  // namespace records
