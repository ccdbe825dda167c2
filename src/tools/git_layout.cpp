#include "tools/git_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "json/utf8.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"
#include "tools/path_guard.hpp"

namespace tools {
namespace fs = std::filesystem;
namespace {

// More than any path a `.git` or "gitdir" file holds.
constexpr std::uint64_t kPointerFileLimit = 64 * 1024;

// The text of a small regular file. It is opened without blocking and
// checked on the descriptor, so a pipe or device put in its place is never
// waited on.
std::optional<std::string> small_file_text(const fs::path& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto text = platform::read_whole_file(fd.get(), kPointerFileLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<fs::path> real_path(const fs::path& path) {
    std::error_code error;
    auto out = fs::canonical(path, error);
    if (error) return std::nullopt;
    return out;
}

// A path as git keeps it in a file of its own: the line breaks at its end
// are not part of it, and a relative one starts at `base`.
fs::path pointed_path(std::string_view text, const fs::path& base) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    fs::path path(text);
    return path.is_absolute() ? path : base / path;
}

// The git folder a `.git` entry leads to: the folder itself, the folder a
// link leads to, or the one a "gitdir: " file names (relative to the
// entry's own folder).
struct EntryTarget {
    fs::path git_dir;
    bool plain_folder = false;
};

std::optional<EntryTarget> entry_target(const fs::path& entry) {
    struct stat own {};
    if (::lstat(entry.c_str(), &own) != 0) return std::nullopt;
    // A folder is that folder, whatever is put in its place after this
    // look: its path is taken without following the entry again, so a link
    // swapped in later can never pass for a folder of its own.
    if (S_ISDIR(own.st_mode)) {
        auto holder = real_path(entry.parent_path());
        if (!holder) return std::nullopt;
        return EntryTarget{*holder / entry.filename(), true};
    }
    struct stat target {};
    if (::stat(entry.c_str(), &target) != 0) return std::nullopt;
    if (S_ISDIR(target.st_mode)) {
        auto git_dir = real_path(entry);
        if (!git_dir) return std::nullopt;
        return EntryTarget{std::move(*git_dir), false};
    }
    constexpr std::string_view prefix = "gitdir: ";
    const auto text = small_file_text(entry);
    if (!text || !text->starts_with(prefix)) return std::nullopt;
    auto git_dir = real_path(pointed_path(std::string_view(*text).substr(prefix.size()), entry.parent_path()));
    if (!git_dir) return std::nullopt;
    return EntryTarget{std::move(*git_dir), false};
}

// The `.git` entry git found: the nearest one, from `folder` up, that leads
// to the git folder git reports. git passes over entries that lead to no
// repository, and so does this search.
struct GitEntry {
    fs::path holder;
    bool plain_folder = false;
};

std::optional<GitEntry> find_entry(const fs::path& folder, const fs::path& git_dir) {
    for (fs::path at = folder;; at = at.parent_path()) {
        const auto target = entry_target(at / ".git");
        if (target && target->git_dir == git_dir) return GitEntry{at, target->plain_folder};
        if (at == at.parent_path()) return std::nullopt;
    }
}

// Whether the git folder names the entry's folder back, as a linked
// worktree's git folder does in its "gitdir" file (the path of the `.git`
// file) and a submodule's in its `core.worktree`.
std::expected<bool, ToolError> names_back(const fs::path& git_dir, const GitEntry& entry,
                                          const WorktreeSetting& worktree_setting) {
    if (const auto text = small_file_text(git_dir / "gitdir")) {
        const auto named = pointed_path(*text, git_dir);
        if (named.filename() == ".git" && real_path(named.parent_path()) == entry.holder) return true;
    }
    const auto worktree = VEZ_TRY(worktree_setting(git_dir));
    return worktree && real_path(pointed_path(*worktree, git_dir)) == entry.holder;
}

// What git reads of a git folder to show a repository: where HEAD and the
// branches point, the index and the objects, and the repositories of the
// submodules. Hooks, logs and the like are never shown, and may well be
// links to a folder the user shares between repositories.
constexpr std::array<std::string_view, 7> kShownParts = {"HEAD",    "index",   "packed-refs", "shallow",
                                                         "refs",    "objects", "modules"};

// The first link among `pending` or below them, following the links that
// stay inside, whose target lies outside `root`; or a folder that could not
// be listed. git follows every link in its folder, so a link there to
// another repository's index, refs or objects makes git show that
// repository's files as this one's; no layout git makes holds such a link.
// A link that leads nowhere is passed over: git reads nothing through it.
std::optional<fs::path> link_leading_out(std::vector<fs::path> pending, std::string_view root) {
    std::set<std::pair<dev_t, ino_t>> listed;
    while (!pending.empty()) {
        fs::path path = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return path;
        }
        if (S_ISLNK(info.st_mode)) {
            auto target = real_path(path);
            if (!target) continue;
            if (!is_within(target->native(), root)) return target;
            path = std::move(*target);
            if (::stat(path.c_str(), &info) != 0) continue;
        }
        if (!S_ISDIR(info.st_mode) || !listed.emplace(info.st_dev, info.st_ino).second) continue;
        std::error_code error;
        for (fs::directory_iterator entries(path, error), end; !error && entries != end; entries.increment(error)) {
            // Only a link or a folder can lead anywhere; the listing's own
            // types decide, without a look at each object file.
            std::error_code ignored;
            if (entries->is_symlink(ignored) || entries->is_directory(ignored)) pending.push_back(entries->path());
        }
        if (error && error != std::errc::no_such_file_or_directory) return path;
    }
    return std::nullopt;
}

// An entry of an alternates file as git reads it: a line that starts with
// '"' is quoted as in C; none when such a quote cannot be read.
std::optional<std::string> alternate_entry(std::string_view line) {
    if (!line.starts_with('"')) return std::string(line);
    std::string out;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == line.size()) return std::nullopt;
        const char e = line[i];
        constexpr std::string_view kPlain = "abtnvfr\\\"";
        constexpr std::string_view kMeant = "\a\b\t\n\v\f\r\\\"";
        if (const auto at = kPlain.find(e); at != std::string_view::npos) {
            out.push_back(kMeant[at]);
        } else if (e >= '0' && e <= '3' && i + 2 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '7' &&
                   line[i + 2] >= '0' && line[i + 2] <= '7') {
            out.push_back(static_cast<char>(((e - '0') << 6) | ((line[i + 1] - '0') << 3) | (line[i + 2] - '0')));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The first object folder outside `root` that the alternates of `pending`,
// or of the object folders those name in turn, lead to; or an alternates
// file that could not be read. git reads an object it lacks from every
// alternate, so a commit of another repository, named by a HEAD written by
// hand, shows that repository's files as this one's. A missing folder is
// passed over, as git passes over it.
std::optional<fs::path> alternate_leading_out(std::vector<fs::path> pending, std::string_view root) {
    std::set<fs::path> read;
    while (!pending.empty()) {
        const fs::path objects = std::move(pending.back());
        pending.pop_back();
        if (!read.insert(objects).second) continue;
        const fs::path file = objects / "info" / "alternates";
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return file;
        }
        const auto text = small_file_text(file);
        if (!text) return file;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto newline = rest.find('\n');
            const auto line = rest.substr(0, newline);
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            if (line.empty() || line.starts_with('#')) continue;
            const auto entry = alternate_entry(line);
            if (!entry) return file;
            // git takes ".." away from the text before it opens the path.
            const fs::path named(*entry);
            const auto target = real_path((named.is_absolute() ? named : objects / named).lexically_normal());
            if (!target) continue;
            if (!is_within(target->native(), root)) return target;
            pending.push_back(*target);
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> git_layout_query() {
    return {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--show-toplevel"};
}

std::optional<GitLayout> parse_git_layout(std::string_view output, bool exited_zero) {
    std::vector<fs::path> lines;
    while (!output.empty()) {
        const auto newline = output.find('\n');
        if (newline == std::string_view::npos) return std::nullopt;
        const auto line = output.substr(0, newline);
        if (!line.starts_with('/')) return std::nullopt;
        lines.emplace_back(line);
        output.remove_prefix(newline + 1);
    }
    if (lines.size() != (exited_zero ? 3U : 2U)) return std::nullopt;
    GitLayout layout{std::move(lines[0]), std::move(lines[1]), std::nullopt};
    if (exited_zero) layout.work_tree = std::move(lines[2]);
    return layout;
}

std::expected<std::vector<fs::path>, ToolError> check_git_layout(const GitLayout& layout, const ToolWorkspace& workspace,
                                                const fs::path& folder, const WorktreeSetting& worktree_setting) {
    const auto refuse = [](const fs::path& path) {
        return std::unexpected(ToolError::access_denied(json::to_utf8_lossy(path.native())));
    };
    const auto git_dir = real_path(layout.git_dir);
    if (!git_dir) return refuse(layout.git_dir);
    const auto common_dir = real_path(layout.common_dir);
    if (!common_dir) return refuse(layout.common_dir);
    const auto here = real_path(folder);
    if (!here) return refuse(folder);
    const auto entry = find_entry(*here, *git_dir);

    std::vector<fs::path> places{*git_dir, *common_dir};
    if (layout.work_tree) {
        auto work_tree = real_path(*layout.work_tree);
        if (!work_tree) return refuse(*layout.work_tree);
        if (!entry || *work_tree != entry->holder) return refuse(*work_tree);
        places.push_back(std::move(*work_tree));
    }

    // A git folder inside the root never borrows a common folder outside
    // it. Naming the entry back vouches for a git folder outside, as a
    // linked worktree's is, not for what a git folder inside borrows.
    const auto& root = workspace.root.native();
    const bool borrows = *common_dir != *git_dir;
    if (borrows && is_within(git_dir->native(), root) && !is_within(common_dir->native(), root)) {
        return refuse(*common_dir);
    }
    // Outside the root, a git folder reached through a file or a link, and a
    // common folder a git folder borrows, must name the entry back.
    const fs::path* elsewhere = nullptr;
    if (entry && !entry->plain_folder && !is_within(git_dir->native(), root)) {
        elsewhere = &*git_dir;
    } else if (borrows && !is_within(common_dir->native(), root)) {
        elsewhere = &*common_dir;
    }
    if (elsewhere != nullptr && !(entry && VEZ_TRY(names_back(*git_dir, *entry, worktree_setting)))) {
        return refuse(*elsewhere);
    }

    // A git folder inside the root must not borrow from outside it through
    // links. One outside the root (a repository around the workspace, or a
    // linked worktree's) is read as it is.
    std::vector<fs::path> inside;
    for (const fs::path& git_folder : {*git_dir, *common_dir}) {
        if (!is_within(git_folder.native(), root)) continue;
        for (const std::string_view part : kShownParts) inside.push_back(git_folder / part);
    }
    if (auto leading_out = link_leading_out(std::move(inside), root)) return refuse(*leading_out);
    // Nor through alternates: their objects would be shown as this
    // repository's.
    std::vector<fs::path> object_folders;
    for (const fs::path& git_folder : {*git_dir, *common_dir}) {
        if (is_within(git_folder.native(), root)) object_folders.push_back(git_folder / "objects");
    }
    if (auto leading_out = alternate_leading_out(std::move(object_folders), root)) return refuse(*leading_out);
    return places;
}

}  // namespace tools
