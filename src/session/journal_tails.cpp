#include "session/journal_tails.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace session {

void JournalTails::note(std::string session_id, const platform::FileStamp& stamp, std::int64_t taken_ns,
                        std::optional<std::uint64_t> last) {
    // A stamp that has not settled could not tell a later change of the
    // same size apart: such a journal is read again by whoever asks.
    if (!platform::settled(stamp, taken_ns)) return;
    seen_.push_back(Seen{std::move(session_id), stamp, last});
}

void JournalTails::seal() {
    std::sort(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) { return a.session_id < b.session_id; });
}

bool JournalTails::unchanged(std::string_view session_id, const std::filesystem::path& journal,
                             std::optional<std::uint64_t>& last) const {
    const auto found = std::lower_bound(seen_.begin(), seen_.end(), session_id,
                                        [](const Seen& seen, std::string_view id) { return seen.session_id < id; });
    if (found == seen_.end() || found->session_id != session_id) return false;
    struct stat status {};
    if (::stat(journal.c_str(), &status) != 0 || platform::FileStamp::of(status) != found->stamp) return false;
    last = found->last;
    return true;
}

}  // namespace session
