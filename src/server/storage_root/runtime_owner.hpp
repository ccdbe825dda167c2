#pragma once
// Exclusive ownership of a storage root: the lock on its ".runtime-owner.lock"
// that one process holds from `initialize` until it ends (or moves to another
// root), and the session store opened under it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"
#include "session/store.hpp"

namespace server {

inline constexpr std::string_view kRuntimeOwnerLockFileName = ".runtime-owner.lock";

// Creates the root and its missing parents (folders 0700) and takes the
// exclusive, non-blocking lock on its ".runtime-owner.lock" (created 0600,
// never through a symbolic link, close-on-exec, never written). The lock
// belongs to the returned descriptor, so even this process's own earlier
// descriptor refuses a second one.
std::expected<platform::UniqueFd, platform::IoError> acquire_runtime_owner_lock(const std::filesystem::path& root);

struct OwnedStore {
    platform::UniqueFd lock;
    std::shared_ptr<session::SessionStore> store;
};

// Opens the session store on `root` once the lock is held. A failed lock is
// returned as its system text; a store that does not open closes the new
// lock and is returned as the store's text. Both reach the front end with
// the same words, as ownership that could not be taken.
std::expected<OwnedStore, std::string> open_session_store_under_lock(
    std::expected<platform::UniqueFd, platform::IoError> lock, const std::filesystem::path& root);

// The root to own: the one the front end named, exactly as sent, or the
// default one. The default root lives in a shared temporary folder, so it is
// taken only when it is private to this user (absent, then created 0700; or
// a real folder of ours that nobody else may write).
std::expected<std::filesystem::path, std::string> resolve_storage_root(const std::optional<std::string>& requested);

}  // namespace server
