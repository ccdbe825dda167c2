#pragma once
// A private storage root per test, and small file helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "session/file_stamp.hpp"
#include "session/store.hpp"
#include "session/store_clock.hpp"
#include "support/files.hpp"
#include "support/journal_lines.hpp"
#include "support/temp_dir.hpp"

namespace session_test {

using TempRoot = test_support::TempDir;

// A store in a private root holding one new session, `id_`.
class OneSessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = session::SessionStore::open(root_.path());
        ASSERT_TRUE(store);
        store_.emplace(std::move(*store));
        auto meta = store_->create_session("journal");
        ASSERT_TRUE(meta);
        id_ = meta->session_id;
    }

    TempRoot root_;
    std::optional<session::SessionStore> store_;
    std::string id_;
};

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

// A store clock that stands still until the test moves it, starting at the
// real time: two readings differ exactly when the test advanced it between
// them. A file written after the clock was last moved has a modification
// time later than the clock, so its stamp does not settle; age_files makes
// files old enough to be trusted.
class ManualClock final : public session::StoreClock {
public:
    ManualClock() : wall_ns_(session::wall_clock_ns()) {}
    [[nodiscard]] std::uint64_t unix_millis() const override {
        return static_cast<std::uint64_t>(wall_ns_.load() / 1'000'000);
    }
    [[nodiscard]] std::int64_t wall_ns() const override { return wall_ns_.load(); }
    void advance(std::chrono::nanoseconds by) { wall_ns_ += by.count(); }

private:
    std::atomic<std::int64_t> wall_ns_;
};

// Sets the modification time of `root` and everything under it a minute
// back, as if the files had been written that long ago: a stamp taken of
// them now has settled (file_stamp.hpp), and any change made to them from
// here on gives them a new modification time.
inline void age_files(const std::filesystem::path& root) {
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    std::filesystem::last_write_time(root, long_ago);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_symlink()) std::filesystem::last_write_time(entry.path(), long_ago);
    }
}

// A journal line as the store writes it.
inline std::string event_line(std::uint64_t seq, std::string_view session_id) {
    return test_support::journal_line({.seq_num = seq, .session_id = session_id});
}

}  // namespace session_test
