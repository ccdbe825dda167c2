#include "platform/lent_buffer.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

// As many as one search's readers use at once. The roomiest is always kept
// (no reader grows one past twice the largest file it reads, 10 MiB); the
// others while they hold this much in all.
constexpr std::size_t kKeptBuffers = 9;
constexpr std::size_t kKeptBytes = std::size_t{16} << 20;

struct Store {
    std::mutex mutex;
    std::vector<std::string> kept;  // roomiest first
    std::uint64_t generation = 0;   // moves on at every release
};

Store& store() {
    // Never destroyed: a scan thread left running past its deadline may give
    // its buffer back while the process exits.
    static Store* const instance = new Store;
    return *instance;
}

}  // namespace

LentBuffer::LentBuffer() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    generation_ = s.generation;
    if (s.kept.empty()) return;
    bytes_ = std::move(s.kept.front());
    s.kept.erase(s.kept.begin());
}

LentBuffer::~LentBuffer() {
    if (bytes_.capacity() <= std::string().capacity()) return;  // nothing allocated
    bytes_.clear();
    std::string freed;  // freed outside the lock
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (generation_ != s.generation) {
        freed = std::move(bytes_);
        return;
    }
    const auto roomier = [](const std::string& a, const std::string& b) { return a.capacity() > b.capacity(); };
    s.kept.insert(std::upper_bound(s.kept.begin(), s.kept.end(), bytes_, roomier), std::move(bytes_));
    // The smallest go first: the large ones are those that cost to map again.
    std::size_t total = s.kept.front().capacity();
    std::size_t keep = 1;
    while (keep < s.kept.size() && keep < kKeptBuffers && total + s.kept[keep].capacity() <= kKeptBytes) {
        total += s.kept[keep++].capacity();
    }
    s.kept.resize(keep);
}

void release_lent_buffers() {
    std::vector<std::string> freed;
    Store& s = store();
    std::lock_guard lock(s.mutex);
    ++s.generation;
    freed.swap(s.kept);
}

}  // namespace platform
