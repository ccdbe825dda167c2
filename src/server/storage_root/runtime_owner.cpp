/*
 * Chooses a storage root, locks it and opens the session store, in that order. The lock result is
 * passed by value into the opening step, so the descriptor ends up either in the returned
 * OwnedStore beside the store or closed.
 */
#include "server/storage_root/runtime_owner.hpp"

#include "platform/file_lock.hpp"
#include "platform/open_file.hpp"

namespace server {

namespace fs = std::filesystem;

std::expected<platform::UniqueFd, platform::IoError> acquire_runtime_owner_lock(const fs::path& root) {
    // The folders come first because the lock file is created inside the root.
    auto made = platform::make_private_folders(root);
    if (!made) return std::unexpected(made.error());
    return platform::lock_file_exclusively(root / kRuntimeOwnerLockFileName, 0600);
}

std::expected<OwnedStore, std::string> open_session_store_under_lock(
    std::expected<platform::UniqueFd, platform::IoError> lock, const fs::path& root) {
    // A failed lock returns before the store is touched, so nothing is opened in a root another
    // owner holds.
    if (!lock) return std::unexpected(lock.error().to_string());
    auto store = session::SessionStore::open(root);
    // Returning drops the new descriptor, and its lock with it.
    if (!store) return std::unexpected(store.error().to_string());
    return OwnedStore{std::move(*lock), std::make_shared<session::SessionStore>(std::move(*store))};
}

std::expected<fs::path, std::string> resolve_storage_root(const std::optional<std::string>& requested) {
    // A named root skips the privacy check; only the default goes through it.
    if (requested) return fs::path(*requested);
    fs::path root = session::default_storage_root();
    auto safe = session::check_private_storage_root(root);
    if (!safe) return std::unexpected(safe.error().to_string());
    return root;
}

}  // namespace server
