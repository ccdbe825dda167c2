#include "session/store_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "json/json.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "records/session_event_layout.hpp"
#include "session/line_kind.hpp"

namespace session {

SessionStore::State::KeptJournals::Taken SessionStore::State::KeptJournals::take(std::string_view session_id) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->session_id != session_id) continue;
        Taken taken{std::move(it->fd), it->locked};
        kept_.erase(it);
        return taken;
    }
    return {};
}

void SessionStore::State::KeptJournals::keep(std::string_view session_id, platform::UniqueFd fd,
                                             std::optional<Locked> locked) {
    if (kept_.size() == kMost) kept_.erase(kept_.begin());
    kept_.push_back(Kept{std::string(session_id), std::move(fd), locked});
}

void SessionStore::State::Holds::add(std::string_view session_id) {
    for (auto& [id, count] : held_) {
        if (id == session_id) {
            ++count;
            return;
        }
    }
    held_.emplace_back(std::string(session_id), 1);
}

bool SessionStore::State::Holds::remove(std::string_view session_id) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->first != session_id) continue;
        if (--it->second > 0) return false;
        held_.erase(it);
        return true;
    }
    return false;
}

bool SessionStore::State::Holds::contains(std::string_view session_id) const {
    return std::ranges::any_of(held_, [&](const auto& held) { return held.first == session_id; });
}

}  // namespace session

namespace session::detail {

namespace fs = std::filesystem;

namespace {

// The last line of the journal open on `fd`, of `size` bytes, as a view
// into `room`: one read of a fixed block from the end, and a larger one only
// when the last line does not start inside it. `room` is only ever grown,
// so a reused one is not refilled. `torn` tells whether the journal's last
// byte is no line feed. Nothing when a read fails.
struct LastLine {
    std::optional<std::string_view> line;  // nothing: the journal holds only line feeds
    bool torn = false;
};
std::optional<LastLine> last_line_into(int fd, std::size_t size, std::string& room) {
    if (size == 0) return LastLine{};
    std::size_t block = std::min(size, kTailChunk);
    while (true) {
        if (room.size() < block) room.resize(block);
        if (!platform::read_exact_at(fd, room.data(), block, static_cast<off_t>(size - block))) return std::nullopt;
        const bool torn = room[block - 1] != '\n';
        std::size_t end = block;
        while (end > 0 && room[end - 1] == '\n') --end;
        if (end > 0) {
            if (const void* feed = ::memrchr(room.data(), '\n', end)) {
                const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(feed) - room.data()) + 1;
                return LastLine{std::string_view(room.data() + start, end - start), torn};
            }
            if (block == size) return LastLine{std::string_view(room.data(), end), torn};
        } else if (block == size) {
            return LastLine{};  // nothing but line feeds
        }
        block = size - block < block ? size : block * 2;
    }
}

std::size_t size_of(const struct stat& status) { return static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)); }

}  // namespace

std::optional<std::string> last_journal_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::string room;
    const auto last = last_line_into(fd, size_of(st), room);
    if (!last || !last->line) return std::nullopt;
    const std::optional<std::string_view>& line = last->line;
    room.erase(0, static_cast<std::size_t>(line->data() - room.data()));
    room.resize(line->size());
    return room;
}

namespace {

std::optional<std::uint64_t> timestamp_of(std::string_view line) {
    if (const auto skimmed = skim_written_timestamp(line)) return skimmed;
    const auto value = json::parse_value(line);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* timestamp = value->as_object().find(records::event_key<&records::SessionEvent::timestamp>);
    if (timestamp == nullptr || timestamp->kind() != json::Kind::U64) return std::nullopt;
    return timestamp->as_u64();
}

}  // namespace

std::optional<JournalEnd> journal_end(int fd, const struct stat& status) {
    // Kept for the thread's next journal; let go when a long line grew it.
    thread_local std::string room;
    struct Shrink {
        ~Shrink() {
            if (room.size() > kTailChunk) std::string().swap(room);
        }
    } shrink;
    const auto last = last_line_into(fd, size_of(status), room);
    if (!last) return std::nullopt;
    return JournalEnd{last->torn, last->line ? timestamp_of(*last->line) : std::nullopt};
}

std::optional<std::uint64_t> last_record_timestamp(const fs::path& journal) {
    const platform::UniqueFd fd = platform::open_file(journal, O_RDONLY);
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    const auto end = journal_end(fd.get(), status);
    return end ? end->last_timestamp : std::nullopt;
}

std::uint64_t next_unique_number() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

}  // namespace session::detail
