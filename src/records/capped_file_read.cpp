/*
 * Bounds a file read by the smaller of the caller's budget and the fixed cap.
 */
#include "records/capped_file_read.hpp"

#include <algorithm>

#include "platform/read_all.hpp"

namespace records {

std::expected<std::string, platform::IoError> read_file_capped(platform::UniqueFd file, std::size_t budget) {
    return platform::read_all(file.get(), std::min(budget, kReadFileCap));
}

}  // namespace records
