#pragma once
// A private storage root per test, and small file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "session/store.hpp"
#include "support/temp_dir.hpp"

namespace session_test {

using TempRoot = test_support::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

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
