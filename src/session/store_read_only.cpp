// The store opened for a command that only reads (the task-report export):
// it makes nothing, so a mistyped root leaves no folders behind.

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/open_file.hpp"
#include "platform/try.hpp"
#include "session/paths.hpp"
#include "session/store.hpp"
#include "session/store_io.hpp"

namespace session {

namespace fs = std::filesystem;

StoreResult<SessionStore> SessionStore::from_root(fs::path root) {
    // The default root is checked as open() checks it, but only when
    // something is there: the check makes an absent one.
    if (detail::comparable(root) == detail::comparable(default_storage_root())) {
        struct stat status {};
        if (::lstat(detail::comparable(root).c_str(), &status) == 0 || errno != ENOENT) {
            VEZ_TRY(check_private_storage_root(root));
        }
    }
    // Folders that are not there hold no session: reading one then finds
    // none. A part of the path that is no folder fails as open() fails.
    auto there = platform::folders_there(sessions_folder(root));
    if (!there) return detail::io_failure(there.error().code);
    return SessionStore(std::move(root), false);
}

}  // namespace session
