#pragma once
// What start-up's pass over every journal's end (the torn-tail check) saw
// of each journal it left as it was. The session listing of the same
// start-up wants each journal's last record time, which lies in those same
// last bytes: it takes it from here instead of opening and reading the
// journal again, but only while the journal still carries the stamp it had
// then, and only a stamp that has settled (file_stamp.hpp). Made for one
// request and let go with it: nothing here outlives the start-up it serves.
//
//   JournalTails seen;
//   seen.note(id, stamp, taken_ns, last_timestamp);   // in folder order
//   seen.seal();
//   std::optional<std::uint64_t> last;
//   if (!seen.unchanged(id, journal_path, last)) last = detail::last_record_timestamp(journal_path);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_stamp.hpp"

namespace session {

class JournalTails {
public:
    // The journal of `session_id` had `stamp`, taken at `taken_ns` (read
    // before the stamp), and its last line's timestamp was `last`.
    void note(std::string session_id, const platform::FileStamp& stamp, std::int64_t taken_ns,
              std::optional<std::uint64_t> last);
    // Called once every journal is noted, before the first look.
    void seal();

    // Whether the journal at `journal` is still the one noted for the
    // session, unchanged since: then `last` is set to the timestamp noted.
    // False (and `last` untouched) when it was not noted, its stamp had not
    // settled, or it differs now: the caller reads the journal itself.
    bool unchanged(std::string_view session_id, const std::filesystem::path& journal,
                   std::optional<std::uint64_t>& last) const;

private:
    struct Seen {
        std::string session_id;
        platform::FileStamp stamp;
        std::optional<std::uint64_t> last;
    };
    std::vector<Seen> seen_;
};

}  // namespace session
