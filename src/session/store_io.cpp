#include "session/store_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "json/json.hpp"
#include "json/skim.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"

namespace session::detail {

namespace fs = std::filesystem;

std::unexpected<SessionStoreError> io_failure() {
    return std::unexpected(SessionStoreError::from_io(platform::last_io_error()));
}

std::unexpected<SessionStoreError> io_failure(int code) {
    return std::unexpected(SessionStoreError::from_io(platform::IoError{code}));
}

std::optional<std::string> last_journal_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
    auto remaining = static_cast<std::size_t>(st.st_size);
    std::string reversed;
    char chunk[kTailChunk];
    while (remaining > 0) {
        const std::size_t take = std::min(remaining, kTailChunk);
        if (!platform::read_exact_at(fd, chunk, take, static_cast<off_t>(remaining - take))) return std::nullopt;
        remaining -= take;
        for (std::size_t i = take; i-- > 0;) {
            if (chunk[i] == '\n') {
                if (reversed.empty()) continue;
                std::reverse(reversed.begin(), reversed.end());
                return reversed;
            }
            reversed.push_back(chunk[i]);
        }
    }
    if (reversed.empty()) return std::nullopt;
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

namespace {

// The timestamp of a line laid out as the journal writer lays a record out,
// when the skim is sure the whole line parses; nothing when it is not. A
// listing reads the last line of every journal, most of them long turn
// ends, for this one number.
std::optional<std::uint64_t> skimmed_timestamp(std::string_view line) {
    json::Skimmer s(line);
    if (!(s.literal(R"({"seq_num":)") && s.value() && s.literal(R"(,"format_version":)") && s.value() &&
          s.literal(R"(,"event_kind":)") && s.value() && s.literal(R"(,"session_id":)") && s.value())) {
        return std::nullopt;
    }
    if (s.literal(R"(,"turn_id":)") && !s.value()) return std::nullopt;
    std::uint64_t timestamp = 0;
    if (!(s.literal(R"(,"timestamp":)") && s.u64(timestamp) && s.literal(R"(,"payload":)") && s.value() &&
          s.literal("}") && s.end())) {
        return std::nullopt;
    }
    return timestamp;
}

}  // namespace

std::optional<std::uint64_t> last_record_timestamp(const fs::path& journal) {
    const platform::UniqueFd fd = platform::open_file(journal, O_RDONLY);
    if (!fd) return std::nullopt;
    const auto line = last_journal_line(fd.get());
    if (!line) return std::nullopt;
    if (const auto skimmed = skimmed_timestamp(*line)) return skimmed;
    const auto value = json::parse_value(*line);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* timestamp = value->as_object().find("timestamp");
    if (timestamp == nullptr || timestamp->kind() != json::Kind::U64) return std::nullopt;
    return timestamp->as_u64();
}

std::uint64_t next_unique_number() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

}  // namespace session::detail
