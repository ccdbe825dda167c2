#include "context/project_instructions.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "json/utf8.hpp"
#include "platform/change_watch.hpp"
#include "platform/log.hpp"
#include "platform/open_file.hpp"
#include "platform/readable_file.hpp"
#include "platform/try.hpp"
#include "platform/whole_file.hpp"
#include "tools/path_guard.hpp"
#include "tools/text_file.hpp"
#include "tools/workspace_root.hpp"

namespace context {

namespace fs = std::filesystem;

namespace {

void warn_outside(std::string_view requested) {
    platform::log::warn("project instructions {} lead outside the workspace; ignored", json::to_utf8_lossy(requested));
}

// The instructions in a file opened beneath the workspace root, or why
// there are none.
std::expected<std::optional<records::ProjectInstructions>, ContextError> read_opened_instructions(
    std::expected<platform::ReadableFile, platform::ReadableFileError> file, std::string_view requested,
    std::uint64_t max_bytes) {
    if (!file) {
        switch (file.error().fault) {
            case platform::ReadableFileFault::LeadsOut:
                warn_outside(requested);
                return std::nullopt;
            case platform::ReadableFileFault::Missing:
            case platform::ReadableFileFault::NotRegular:
                return std::nullopt;
            case platform::ReadableFileFault::Unopenable:
                return std::unexpected(ContextError::file_io(file.error().error.to_string()));
        }
    }

    // The size on the descriptor decides before anything is read, so an
    // enormous file is never loaded; one byte past the maximum shows a file
    // that grew.
    auto bytes = platform::read_whole_file(file->fd.get(), max_bytes);
    if (!bytes) {
        if (const auto* too_large = std::get_if<platform::FileTooLarge>(&bytes.error())) {
            return std::unexpected(ContextError::instructions_too_large(too_large->size, max_bytes));
        }
        return std::unexpected(ContextError::file_io(std::get<platform::IoError>(bytes.error()).to_string()));
    }

    std::string hash = tools::sha256_hex(*bytes);
    if (!json::is_valid_utf8(*bytes)) {
        return std::unexpected(ContextError::compilation_failed(std::string(requested) + " contains invalid UTF-8"));
    }
    std::string path(requested);
    std::ranges::replace(path, '\\', '/');
    const std::uint64_t size = bytes->size();
    return records::ProjectInstructions{.content = std::move(*bytes),
                                        .content_hash = std::move(hash),
                                        .path = std::move(path),
                                        .truncated = false,
                                        .original_size = size};
}

// The instructions at a path the guard resolved, read through the root's
// descriptor: the folders on the way are those the guard saw, or nothing is
// read.
std::expected<std::optional<records::ProjectInstructions>, ContextError> read_instructions(
    const tools::ToolWorkspace& workspace, const tools::WorkspaceRoot& root, const fs::path& resolved,
    std::string_view requested, std::uint64_t max_bytes) {
    if (!root) return std::nullopt;
    auto file = platform::open_readable_file(*root, tools::beneath_workspace_root(workspace, resolved));
    return read_opened_instructions(std::move(file), requested, max_bytes);
}

}  // namespace

std::expected<std::optional<records::ProjectInstructions>, ContextError> load_project_instructions(
    const tools::ToolWorkspace& workspace, std::string_view requested, std::uint64_t max_bytes) {
    const auto resolved = tools::resolve_workspace_path(workspace, requested);
    if (!resolved) {
        if (resolved.error().kind == tools::ToolErrorKind::AccessDenied) {
            warn_outside(requested);
            return std::nullopt;
        }
        return std::unexpected(ContextError::compilation_failed(resolved.error().to_string()));
    }
    return read_instructions(workspace, tools::open_workspace_root(workspace), *resolved, requested, max_bytes);
}

// ------------------------------------------------------------ lookups kept

namespace {

// The entries a plain relative path passes, from the root's on: each name
// with the folder (relative, "" for the root) it stands in.
std::vector<std::pair<std::string, std::string>> entries_of(std::string_view touched) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t from = 0;;) {
        const std::size_t end = touched.find('/', from);
        entries.emplace_back(touched.substr(0, from == 0 ? 0 : from - 1), touched.substr(from, end - from));
        if (end == std::string_view::npos) return entries;
        from = end + 1;
    }
}

}  // namespace

struct InstructionLookups::State {
    // What changes a folder's entries, or the folder itself.
    static constexpr std::uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

    struct Route {
        std::vector<std::string> candidates;                       // outermost first
        std::vector<std::pair<std::string, std::string>> entries;  // (folder, name) it passes
    };

    platform::ChangeWatch watch;
    std::string root;  // the workspace root all of it is about
    std::optional<std::pair<dev_t, ino_t>> root_identity;
    std::map<std::string, int, std::less<>> watched;  // folder ("" for the root) -> its watch
    std::map<int, std::string> folders;                // watch -> folder
    std::map<std::string, Route, std::less<>> routes;  // touched path -> where it leads
    std::set<std::string, std::less<>> absent;         // folders without an AGENTS.md

    void forget() {
        routes.clear();
        absent.clear();
    }

    void reset() {
        forget();
        watched.clear();
        folders.clear();
        watch = platform::ChangeWatch();
    }

    // `folder` and everything beneath it, once `folder` moved or went: their
    // watches may now be of other folders than their names say.
    void drop_from(const std::string& folder) {
        const auto beneath = [&](const std::string& other) {
            return folder.empty() || other == folder ||
                   (other.size() > folder.size() && other.starts_with(folder) && other[folder.size()] == '/');
        };
        std::erase_if(watched, [&](const auto& entry) {
            if (!beneath(entry.first)) return false;
            folders.erase(entry.second);
            return true;
        });
        std::erase_if(absent, beneath);
    }

    // Takes in what changed since the last lookup. False when nothing can be
    // used or kept.
    bool refresh(const fs::path& root_path) {
        if (root_path.native() != root) {
            if (!root.empty()) reset();  // a watch made for the first root serves
            root = root_path.native();
            root_identity.reset();
        }
        struct stat status {};
        if (::stat(root.c_str(), &status) != 0) {
            reset();
            root_identity.reset();
            return false;
        }
        const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
        if (root_identity != identity) {
            if (root_identity) reset();
            root_identity = identity;
        }
        if (!watch.valid()) return false;
        for (const platform::ChangeWatch::Change& change : watch.drain()) {
            const auto found = folders.find(change.watch);
            if (change.watch < 0 || (change.mask & IN_Q_OVERFLOW) != 0) {
                reset();  // what went unreported may have moved any folder
                break;
            }
            if (found == folders.end()) continue;  // a watch let go of
            const std::string folder = found->second;
            if ((change.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0 || change.name.empty()) {
                forget();
                drop_from(folder);
                continue;
            }
            if (change.name == kProjectInstructionsFileName) absent.erase(folder);
            const std::pair<std::string, std::string> entry{folder, change.name};
            std::erase_if(routes, [&](const auto& route) {
                return std::ranges::find(route.second.entries, entry) != route.second.entries.end();
            });
            // A folder watched through a link that was replaced before the
            // guard looked would report nothing of the folder now there.
            drop_from(folder.empty() ? change.name : folder + "/" + change.name);
        }
        return watch.valid();
    }

    // Watches `folder` (relative to the root) unless it is watched already;
    // false when it cannot be. The ones newly watched are added to `added`.
    bool watch_folder(const std::string& folder, std::vector<std::string>& added) {
        if (watched.contains(folder)) return true;
        const fs::path path = folder.empty() ? fs::path(root) : fs::path(root) / folder;
        const std::optional<int> id = watch.add(path, kFolderChanges);
        // One folder under two names (a mount seen twice) is not kept.
        if (!id || folders.contains(*id)) return false;
        watched.emplace(folder, *id);
        folders.emplace(*id, folder);
        added.push_back(folder);
        return true;
    }

    // The way to a plain path whose folder is watched, which was reached
    // from the root with no link and has not changed since: only its last
    // name needs a look. Nothing when that look does not settle it.
    const Route* quick_route(const std::string& touched) {
        if (!platform::plain_names(touched)) return nullptr;
        Route route{.candidates = {std::string(kProjectInstructionsFileName)}, .entries = entries_of(touched)};
        if (!watched.contains(route.entries.back().first)) return nullptr;
        struct stat status {};
        const bool exists = ::lstat((root + "/" + touched).c_str(), &status) == 0;
        if ((!exists && errno != ENOENT) || (exists && S_ISLNK(status.st_mode))) return nullptr;
        const bool folder = exists && S_ISDIR(status.st_mode);
        std::vector<std::string> added;
        if (folder && !watch_folder(touched, added)) return nullptr;

        // Every folder passed has its own, and the path itself when a folder.
        for (std::size_t i = 1; i < route.entries.size(); ++i) {
            route.candidates.push_back(route.entries[i].first + "/" + std::string(kProjectInstructionsFileName));
        }
        if (folder) route.candidates.push_back(touched + "/" + std::string(kProjectInstructionsFileName));
        return &routes.insert_or_assign(touched, std::move(route)).first->second;
    }

    void unwatch(const std::vector<std::string>& added) {
        for (const std::string& folder : added) {
            if (const auto found = watched.find(folder); found != watched.end()) {
                folders.erase(found->second);
                watched.erase(found);
            }
        }
    }
};

InstructionLookups::InstructionLookups() = default;
InstructionLookups::~InstructionLookups() = default;
InstructionLookups::InstructionLookups(InstructionLookups&&) noexcept = default;
InstructionLookups& InstructionLookups::operator=(InstructionLookups&&) noexcept = default;

namespace {

using LookupState = InstructionLookups::State;

// The AGENTS.md files a touched path could have, outermost first, as paths
// relative to the root; nothing when the guard refuses the path. With
// `kept`, a plain path that meets no link is remembered, its folders
// watched before the guard looks at them.
std::optional<std::vector<std::string>> route_of(const tools::ToolWorkspace& workspace, const std::string& touched,
                                                 LookupState* kept) {
    const fs::path& root = workspace.root;
    std::vector<std::string> added;
    bool keep = kept != nullptr && platform::plain_names(touched);
    std::vector<std::pair<std::string, std::string>> entries;
    if (keep) {
        entries = entries_of(touched);
        for (const auto& [folder, name] : entries) {
            if (!(keep = kept->watch_folder(folder, added))) break;
        }
    }

    const auto guarded = tools::resolve_workspace_path_with_status(workspace, touched);
    if (!guarded) {
        if (kept != nullptr) kept->unwatch(added);
        return std::nullopt;  // the call's own guard refuses it
    }
    const fs::path& resolved = guarded->path;

    std::error_code ec;
    const bool folder_touched = guarded->status ? S_ISDIR(guarded->status->st_mode) : fs::is_directory(resolved, ec);
    fs::path start = folder_touched ? resolved : resolved.parent_path();
    if (start.empty()) start = root;

    std::vector<fs::path> folders;  // innermost first
    for (fs::path folder = start; tools::is_within(folder.native(), root.native());) {
        folders.push_back(folder);
        if (folder == root || !folder.has_relative_path()) break;
        folder = folder.parent_path();
    }

    std::vector<std::string> candidates;
    candidates.reserve(folders.size());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const fs::path relative = it->lexically_relative(root);
        const fs::path candidate = relative.empty() || relative == "." ? fs::path(kProjectInstructionsFileName)
                                                                       : relative / kProjectInstructionsFileName;
        candidates.push_back(candidate.generic_string());
    }

    // Kept only when the guard's answer is the path itself: no link on the
    // way, which any later change to the folders it passes would report.
    keep = keep && resolved.native() == (root / touched).native() &&
           (!folder_touched || kept->watch_folder(touched, added));
    if (keep) {
        kept->routes.insert_or_assign(touched, LookupState::Route{candidates, std::move(entries)});
    } else if (kept != nullptr) {
        kept->unwatch(added);
    }
    return candidates;
}

// The folder of an AGENTS.md path relative to the root: "" for the root's.
std::string_view folder_of(std::string_view candidate) {
    const std::size_t slash = candidate.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : candidate.substr(0, slash);
}

}  // namespace

std::expected<std::vector<records::ProjectInstructions>, ContextError> find_project_instructions(
    const tools::ToolWorkspace& workspace, const std::vector<std::string>& touched_paths, std::uint64_t max_bytes,
    InstructionLookups* lookups) {
    LookupState* kept = nullptr;
    if (lookups != nullptr) {
        if (!lookups->state_) lookups->state_ = std::make_unique<LookupState>();
        if (lookups->state_->refresh(workspace.root)) kept = lookups->state_.get();
    }
    // Opened at the first file looked at: a lookup that knows every folder
    // it needs has none to look at.
    std::optional<tools::WorkspaceRoot> opened;
    const auto opened_root = [&]() -> const tools::WorkspaceRoot& {
        if (!opened) opened.emplace(tools::open_workspace_root(workspace));
        return *opened;
    };
    std::set<std::string, std::less<>> visited;
    std::vector<records::ProjectInstructions> found;

    for (const std::string& touched : touched_paths) {
        std::optional<std::vector<std::string>> computed;
        const std::vector<std::string>* candidates = nullptr;
        if (kept != nullptr) {
            const auto route = kept->routes.find(touched);
            const LookupState::Route* known = route != kept->routes.end() ? &route->second : kept->quick_route(touched);
            if (known != nullptr) candidates = &known->candidates;
        }
        if (candidates == nullptr) {
            computed = route_of(workspace, touched, kept);
            if (!computed) continue;
            candidates = &*computed;
        }

        for (const std::string& requested : *candidates) {
            if (!visited.insert(requested).second) continue;
            const std::string_view folder = folder_of(requested);
            if (kept != nullptr && kept->absent.contains(folder)) continue;

            // The folder is one the guard resolved, so its path holds no
            // link: a file there found beneath the root with no link on the
            // way is the one the guard would name, and nothing found at all
            // is what the guard's walk up to the folder would end in too.
            // Anything else (a link, a folder gone) takes the guard's way.
            const tools::WorkspaceRoot& root = opened_root();
            if (root) {
                auto probed = platform::open_readable_file(*root, requested);
                const bool missing = !probed && probed.error().fault == platform::ReadableFileFault::Missing &&
                                     probed.error().error.code == ENOENT;
                if (missing && kept != nullptr && kept->watched.contains(folder)) {
                    kept->absent.emplace(folder);
                }
                if (probed || missing) {
                    auto instructions = VEZ_TRY(read_opened_instructions(std::move(probed), requested, max_bytes));
                    if (instructions) found.push_back(std::move(*instructions));
                    continue;
                }
            }
            const auto candidate_path = tools::resolve_workspace_path(workspace, requested);
            if (!candidate_path) {
                if (candidate_path.error().kind == tools::ToolErrorKind::AccessDenied) warn_outside(requested);
                continue;
            }
            auto instructions = VEZ_TRY(read_instructions(workspace, root, *candidate_path, requested, max_bytes));
            if (instructions) found.push_back(std::move(*instructions));
        }
    }
    return found;
}

}  // namespace context
