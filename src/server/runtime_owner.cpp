/*
 * Claims a storage root for one process and opens its sessions. The root is chosen, its missing
 * folders are created, an exclusive lock is taken on a file inside it, and the store is opened
 * with that lock in hand. A failed lock travels on as a value and comes out as text from the
 * opening step; on success the descriptor and the store leave together in one OwnedStore.
 */
#include "server/runtime_owner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

// Like create_directories, but every folder it makes is 0700: the storage
// root holds the user's conversations.
std::expected<void, platform::IoError> make_private_folders(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    const fs::path parent = path.parent_path();
    // The recursion ends at an empty parent, as "data" has, or at "/", which is its own parent.
    if (!parent.empty() && parent != path) {
        auto made = make_private_folders(parent);
        if (!made) return made;
    }
    // Another process may make the folder between the check above and this call, so EEXIST counts
    // as done.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(platform::last_io_error());
    return {};
}

}  // namespace

std::expected<platform::UniqueFd, platform::IoError> acquire_runtime_owner_lock(const fs::path& root) {
    auto made = make_private_folders(root);
    if (!made) return std::unexpected(made.error());
    return platform::lock_file_exclusively(root / kRuntimeOwnerLockFileName, 0600);
}

std::expected<OwnedStore, std::string> open_session_store_under_lock(
    std::expected<platform::UniqueFd, platform::IoError> lock, const fs::path& root) {
    if (!lock) return std::unexpected(lock.error().to_string());
    auto store = session::SessionStore::open(root);
    // Returning drops the new descriptor, and its lock with it.
    if (!store) return std::unexpected(store.error().to_string());
    return OwnedStore{std::move(*lock), std::make_shared<session::SessionStore>(std::move(*store))};
}

std::expected<fs::path, std::string> resolve_storage_root(const std::optional<std::string>& requested) {
    if (requested) return fs::path(*requested);
    fs::path root = session::default_storage_root();
    auto safe = session::check_private_storage_root(root);
    if (!safe) return std::unexpected(safe.error().to_string());
    return root;
}

}  // namespace server
