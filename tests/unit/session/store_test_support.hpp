#pragma once
// A private storage root per test, and small file helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace session_test {

using TempRoot = test_support::TempDir;

// The shared file helpers, under the names these tests have always used.
inline constexpr auto& read_file = test_support::read_bytes;
inline constexpr auto& write_file = test_support::write_bytes;
inline constexpr auto& mode_of = test_support::permission_bits;

inline std::filesystem::path journal_of(const std::filesystem::path& root, const std::string& id) {
    return root / "sessions" / id / "events.jsonl";
}

inline std::filesystem::path metadata_of(const std::filesystem::path& root, const std::string& id) {
    return root / "sessions" / id / "metadata.json";
}

// A journal line as the store writes it.
inline std::string event_line(std::uint64_t seq, std::string_view session_id, std::string_view extra = "") {
    return "{\"seq_num\":" + std::to_string(seq) + ",\"format_version\":1,\"event_kind\":\"k\",\"session_id\":\"" +
           std::string(session_id) + "\"" + std::string(extra) + ",\"timestamp\":5,\"payload\":null}";
}

}  // namespace session_test
