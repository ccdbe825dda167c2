#include "tools/git_layout.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "json/utf8.hpp"
#include "platform/io_error.hpp"
#include "platform/openat2.hpp"
#include "platform/read_all.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"
#include "tools/path_guard.hpp"

namespace tools {
namespace fs = std::filesystem;
namespace {

// More than any path or ref a file of git's that names one holds (a `.git`
// file, HEAD, commondir, gitdir, alternates): git reads such a file whole at
// every run, so a longer one is refused before git would read it.
constexpr std::uint64_t kPointerFileLimit = 64 * 1024;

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

// Opens the folder `path` names from `at` without following any link on
// the way (a kernel without openat2 follows them, and then has no
// confinement either).
std::optional<HeldFolder> hold_folder(int at, const fs::path& path, fs::path shown) {
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = platform::open_resolving(at, path.c_str(), kFlags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0 && errno == ENOSYS) fd = ::openat(at, path.c_str(), kFlags);
    if (fd < 0) return std::nullopt;
    return HeldFolder{std::move(shown), platform::UniqueFd(fd)};
}

// The folder `path` leads to, held by its real path.
std::optional<HeldFolder> hold_real_folder(const fs::path& path) {
    const auto real = real_path(path);
    if (!real) return std::nullopt;
    return hold_folder(AT_FDCWD, *real, *real);
}

// The folder a file of git's names: a relative path is taken from the held
// folder it was read in, by descriptor, so that ".." reaches that folder's
// own parent whatever was moved into its path since; an absolute one is
// taken as its real path.
std::optional<HeldFolder> hold_named_folder(const HeldFolder& from, std::string_view text) {
    const fs::path named = pointed_path(text, "");
    if (named.is_relative()) {
        // "a/b/.." is normalised to "a/", which names the same folder.
        auto shown = (from.path / named).lexically_normal();
        if (!shown.has_filename()) shown = shown.parent_path();
        if (auto held = hold_folder(from.fd.get(), named, std::move(shown))) return held;
    }
    return hold_real_folder(named.is_absolute() ? named : from.path / named);
}

std::string_view what_it_is(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

}  // namespace

ToolError git_cannot_read(const fs::path& path, std::string_view why) {
    return ToolError::execution_failed("'" + json::to_utf8_lossy(path.native()) + "' " + std::string(why) +
                                       ": git cannot read the repository");
}

namespace {

ToolError unreadable(const fs::path& path, mode_t mode, std::string_view wanted) {
    return git_cannot_read(path, "is " + std::string(what_it_is(mode)) + ", not " + std::string(wanted));
}

ToolError too_long(const fs::path& path, std::uint64_t size) {
    return git_cannot_read(path, "is " + std::to_string(size) + " bytes, more than the " +
                                 std::to_string(kPointerFileLimit) + " it may hold");
}

ToolError io_failed(const fs::path& path, std::string_view what, const platform::IoError& error) {
    return git_cannot_read(path, "cannot be " + std::string(what) + " (" + error.to_string() + ")");
}

// A path outside the workspace root that git would read.
ToolError outside(const fs::path& path) { return ToolError::access_denied(json::to_utf8_lossy(path.native())); }

// Refuses the file `name` of the folder `at` (`shown` by its path) when it
// is there but is no regular file: git opens it as it finds it, and would
// wait on a pipe before anything could stop it.
std::expected<void, ToolError> refuse_unreadable(int at, const char* name, const fs::path& shown) {
    struct stat info {};
    if (::fstatat(at, name, &info, 0) != 0 || S_ISREG(info.st_mode)) return {};
    return std::unexpected(unreadable(shown, info.st_mode, "a regular file"));
}

std::expected<void, ToolError> refuse_unreadable(const HeldFolder& folder, const char* name) {
    return refuse_unreadable(folder.fd.get(), name, folder.path / name);
}

// A regular file of git's that names a path or ref, as git would read it.
struct PointerFile {
    std::string text;  // the whole file; only its start when `size` is more than kPointerFileLimit
    std::uint64_t size = 0;
};

// The file `name` of the folder `at` (`shown` by its path), refused as
// refuse_unreadable refuses it. It is opened without blocking and checked on
// the descriptor, so a pipe or device put in its place meanwhile is never
// waited on either, and its size is taken there before a byte is read. None
// when it cannot be opened: git finds nothing in it either.
std::expected<std::optional<PointerFile>, ToolError> pointer_file(int at, const char* name, const fs::path& shown) {
    VEZ_TRY(refuse_unreadable(at, name, shown));
    const platform::UniqueFd fd(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::unexpected(unreadable(shown, info.st_mode, "a regular file"));
    PointerFile file;
    auto read = platform::read_whole_file(fd.get(), kPointerFileLimit);
    if (read) {
        file.text = std::move(*read);
        file.size = file.text.size();
        return file;
    }
    if (const auto* error = std::get_if<platform::IoError>(&read.error())) {
        return std::unexpected(io_failed(shown, "read", *error));
    }
    // Too long: its start tells what git takes it for, as git itself
    // judges a HEAD by its first bytes.
    file.size = std::get<platform::FileTooLarge>(read.error()).size;
    constexpr std::size_t kStart = 256;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(io_failed(shown, "read", platform::last_io_error()));
    }
    if (auto start = platform::read_up_to(fd.get(), file.text, kStart, kStart); !start) {
        return std::unexpected(io_failed(shown, "read", start.error()));
    }
    return file;
}

// The text of a file of git's that names a path, which git reads whole at
// every run: one longer than any path is refused, naming its size.
std::expected<std::optional<std::string>, ToolError> pointer_text(int at, const char* name, const fs::path& shown) {
    auto file = VEZ_TRY(pointer_file(at, name, shown));
    if (!file) return std::nullopt;
    if (file->size > kPointerFileLimit) return std::unexpected(too_long(shown, file->size));
    return std::move(file->text);
}

std::expected<std::optional<std::string>, ToolError> pointer_text(const HeldFolder& folder, const char* name) {
    return pointer_text(folder.fd.get(), name, folder.path / name);
}

// git opens these files of a git folder, besides HEAD, commondir and
// gitdir, and these of the common folder it borrows (or of itself, when it
// borrows none), before anything could stop it: one that is there must be a
// regular file, or git would wait on it. A missing one is normal.
constexpr std::array<const char*, 3> kOwnReadFirst = {"config", "config.worktree", "index"};
constexpr std::array<const char*, 3> kCommonReadFirst = {"config", "packed-refs", "info/exclude"};

bool has_folder(const HeldFolder& folder, const char* name) {
    struct stat info {};
    return ::fstatat(folder.fd.get(), name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// Whether HEAD reads as git's own: a link into refs/, "ref: refs/..." or
// an object name. Like git, it judges a HEAD file by its first bytes.
bool names_like_head(std::string_view head) {
    if (head.starts_with("ref:")) {
        head.remove_prefix(4);
        while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
        return head.starts_with("refs/");
    }
    constexpr std::size_t kShortestObjectName = 40;
    return head.size() >= kShortestObjectName &&
           std::all_of(head.begin(), head.begin() + kShortestObjectName, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The size of a HEAD of git's, which git reads whole once it takes the
// folder for a git folder (through the link, for a link into refs/; 0 when
// that leads nowhere); none when HEAD is not git's.
std::expected<std::optional<std::uint64_t>, ToolError> head_size(const HeldFolder& folder) {
    struct stat own {};
    if (::fstatat(folder.fd.get(), "HEAD", &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const auto file = [&] { return pointer_file(folder.fd.get(), "HEAD", folder.path / "HEAD"); };
    if (S_ISLNK(own.st_mode)) {
        std::array<char, 256> target{};
        const auto length = ::readlinkat(folder.fd.get(), "HEAD", target.data(), target.size());
        if (length <= 0 || !std::string_view(target.data(), static_cast<std::size_t>(length)).starts_with("refs/")) {
            return std::nullopt;
        }
        const auto read = VEZ_TRY(file());
        return read ? read->size : 0;
    }
    const auto read = VEZ_TRY(file());
    if (!read || !names_like_head(read->text)) return std::nullopt;
    return read->size;
}

// Whether `folder` is a git folder as git judges one (a HEAD of git's, and
// objects and refs in its common folder), with the common folder it
// borrows; none when it is not one. git reads HEAD and then commondir of
// every folder it judges, so those are refused first when unreadable; what
// it reads of a git folder it takes, once it is judged one.
std::expected<std::optional<FoundRepository>, ToolError> as_git_folder(HeldFolder folder) {
    // A folder named HEAD, in any folder from the call's up, is passed over
    // as git passes over it (its read fails); a pipe there would hold git.
    struct stat head {};
    if (::fstatat(folder.fd.get(), "HEAD", &head, 0) == 0 && !S_ISREG(head.st_mode)) {
        if (S_ISDIR(head.st_mode)) return std::nullopt;
        return std::unexpected(unreadable(folder.path / "HEAD", head.st_mode, "a regular file"));
    }
    const auto head_bytes = VEZ_TRY(head_size(folder));
    if (!head_bytes) return std::nullopt;
    std::optional<HeldFolder> borrowed;
    if (const auto text = VEZ_TRY(pointer_text(folder, "commondir"))) {
        borrowed = hold_named_folder(folder, *text);
        if (!borrowed) return std::nullopt;
    }
    const HeldFolder& common = borrowed ? *borrowed : folder;
    if (!has_folder(common, "objects") || !has_folder(common, "refs")) return std::nullopt;
    // A git folder's HEAD and gitdir are read whole.
    if (*head_bytes > kPointerFileLimit) return std::unexpected(too_long(folder.path / "HEAD", *head_bytes));
    VEZ_TRY(pointer_text(folder, "gitdir"));
    for (const char* name : kOwnReadFirst) VEZ_TRY(refuse_unreadable(folder, name));
    for (const char* name : kCommonReadFirst) VEZ_TRY(refuse_unreadable(common, name));
    FoundRepository found;
    found.git_dir = std::move(folder);
    found.borrowed = std::move(borrowed);
    return found;
}

// The repository the `.git` entry of `holder` leads to, as git reads it: a
// folder (or a link to one) that is a git folder, or a "gitdir: " file. git
// passes over an entry that is a folder but no git folder, and fails on a
// file that names none; both are none here, and git, asked afterwards,
// says why.
std::expected<std::optional<FoundRepository>, ToolError> entry_repository(const HeldFolder& holder) {
    const int at = holder.fd.get();
    struct stat own {};
    if (::fstatat(at, ".git", &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    struct stat target {};
    if (::fstatat(at, ".git", &target, 0) != 0) return std::nullopt;
    const fs::path entry = holder.path / ".git";
    std::optional<HeldFolder> git_dir;
    bool plain = false;
    if (S_ISDIR(own.st_mode)) {
        // Held through the holder: a link swapped in later is never taken
        // for the folder looked at.
        git_dir = hold_folder(at, ".git", entry);
        plain = true;
    } else if (S_ISDIR(target.st_mode)) {
        git_dir = hold_real_folder(entry);
    } else if (S_ISREG(target.st_mode)) {
        constexpr std::string_view prefix = "gitdir: ";
        const auto text = VEZ_TRY(pointer_text(at, ".git", entry));
        if (!text || !text->starts_with(prefix)) return std::nullopt;
        git_dir = hold_named_folder(holder, std::string_view(*text).substr(prefix.size()));
    } else {
        return std::unexpected(unreadable(entry, target.st_mode, "a regular file or a folder"));
    }
    if (!git_dir) return std::nullopt;
    auto found = VEZ_TRY(as_git_folder(std::move(*git_dir)));
    if (found) found->plain_folder = plain;
    return found;
}

// Whether the git folder names the entry's folder back, as a linked
// worktree's git folder does in its "gitdir" file (the path of the `.git`
// file) and a submodule's in its `core.worktree`; when it does not, the
// work tree its `core.worktree` sets instead, if any.
struct NamedBack {
    bool named = false;
    std::optional<fs::path> work_tree;
};

std::expected<NamedBack, ToolError> names_back(const HeldFolder& git_dir, const HeldFolder& holder,
                                               const WorktreeSetting& worktree_setting) {
    if (const auto text = VEZ_TRY(pointer_text(git_dir, "gitdir"))) {
        const auto named = pointed_path(*text, git_dir.path);
        if (named.filename() == ".git" && real_path(named.parent_path()) == holder.path) return NamedBack{true, {}};
    }
    const auto worktree = VEZ_TRY(worktree_setting(git_dir));
    if (!worktree) return NamedBack{};
    auto work_tree = real_path(pointed_path(*worktree, git_dir.path));
    if (work_tree == holder.path) return NamedBack{true, {}};
    return NamedBack{false, std::move(work_tree)};
}

// What git reads of a git folder to show a repository: where HEAD and the
// branches point, the index and the objects, and the repositories of the
// submodules. Hooks, logs and the like are never shown, and may well be
// links to a folder the user shares between repositories.
constexpr std::array<std::string_view, 7> kShownParts = {"HEAD",    "index",   "packed-refs", "shallow",
                                                         "refs",    "objects", "modules"};

// Refuses the first link among `pending` or below them, following the
// links that stay inside, whose target lies outside `root` (AccessDenied,
// naming the target); or a path that could not be looked at or listed
// (ExecutionFailed, naming it). git follows every link in its folder, so a
// link there to another repository's index, refs or objects makes git show
// that repository's files as this one's; no layout git makes holds such a
// link. A link that leads nowhere is passed over: git reads nothing through
// it.
std::expected<void, ToolError> refuse_links_leading_out(std::vector<fs::path> pending, std::string_view root) {
    std::set<std::pair<dev_t, ino_t>> listed;
    while (!pending.empty()) {
        fs::path path = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(io_failed(path, "read", platform::last_io_error()));
        }
        if (S_ISLNK(info.st_mode)) {
            auto target = real_path(path);
            if (!target) continue;
            if (!is_within(target->native(), root)) return std::unexpected(outside(*target));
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
        if (error && error != std::errc::no_such_file_or_directory) {
            return std::unexpected(io_failed(path, "listed", platform::IoError{error.value()}));
        }
    }
    return {};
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

// Refuses the first object folder outside `root` that the alternates of
// `pending`, or of the object folders those name in turn, lead to
// (AccessDenied, naming it); or an alternates file that could not be looked
// at or read, or holds a quoted line that cannot be read (ExecutionFailed,
// naming the file). git reads an object it lacks from every alternate, so a
// commit of another repository, named by a HEAD written by hand, shows that
// repository's files as this one's. A missing folder or alternates file is
// passed over, as git passes over it.
std::expected<void, ToolError> refuse_alternates_leading_out(std::vector<fs::path> pending, std::string_view root) {
    std::set<fs::path> read;
    while (!pending.empty()) {
        const fs::path objects = std::move(pending.back());
        pending.pop_back();
        if (!read.insert(objects).second) continue;
        const fs::path file = objects / "info" / "alternates";
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::unexpected(io_failed(file, "read", platform::last_io_error()));
        }
        const auto text = VEZ_TRY(pointer_text(AT_FDCWD, file.c_str(), file));
        if (!text) continue;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto newline = rest.find('\n');
            const auto line = rest.substr(0, newline);
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            if (line.empty() || line.starts_with('#')) continue;
            const auto entry = alternate_entry(line);
            if (!entry) return std::unexpected(git_cannot_read(file, "holds a quoted path that cannot be read"));
            // git takes ".." away from the text before it opens the path.
            const fs::path named(*entry);
            const auto target = real_path((named.is_absolute() ? named : objects / named).lexically_normal());
            if (!target) continue;
            if (!is_within(target->native(), root)) return std::unexpected(outside(*target));
            pending.push_back(*target);
        }
    }
    return {};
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

std::expected<std::optional<FoundRepository>, ToolError> find_repository(const fs::path& folder) {
    const auto here = real_path(folder);
    if (!here) return std::nullopt;
    // As git does: at each folder from here up, the `.git` entry first, then
    // the folder itself as a git folder.
    for (fs::path at = *here;; at = at.parent_path()) {
        if (auto holder = hold_folder(AT_FDCWD, at, at)) {
            if (auto found = VEZ_TRY(entry_repository(*holder))) {
                found->holder = std::move(*holder);
                return found;
            }
            if (auto found = VEZ_TRY(as_git_folder(std::move(*holder)))) return found;
        }
        if (at == at.parent_path()) return std::nullopt;
    }
}

std::expected<void, ToolError> vouch_for_repository(const FoundRepository& found, const ToolWorkspace& workspace,
                                                    const WorktreeSetting& worktree_setting) {
    const auto refuse = [](const fs::path& path) { return std::unexpected(outside(path)); };
    const auto& root = workspace.root.native();
    const fs::path& git_dir = found.git_dir.path;
    const fs::path& common_dir = found.common_dir().path;
    // A git folder inside the root never borrows a common folder outside
    // it. Naming the entry back vouches for a git folder outside, as a
    // linked worktree's is, not for what a git folder inside borrows.
    if (found.borrowed && is_within(git_dir.native(), root) && !is_within(common_dir.native(), root)) {
        return refuse(common_dir);
    }
    // Outside the root, a git folder reached through a file or a link, and a
    // common folder a git folder borrows, must name the entry back.
    const fs::path* elsewhere = nullptr;
    if (found.holder && !found.plain_folder && !is_within(git_dir.native(), root)) {
        elsewhere = &git_dir;
    } else if (found.borrowed && !is_within(common_dir.native(), root)) {
        elsewhere = &common_dir;
    }
    if (elsewhere != nullptr) {
        if (!found.holder) return refuse(*elsewhere);
        const auto back = VEZ_TRY(names_back(found.git_dir, *found.holder, worktree_setting));
        // A work tree set outside is what git would show: it is named. One
        // set inside is no reason to read the git folder outside.
        if (!back.named) {
            const bool work_tree_outside = back.work_tree && !is_within(back.work_tree->native(), root);
            return refuse(work_tree_outside ? *back.work_tree : *elsewhere);
        }
    }

    // A git folder inside the root must not borrow from outside it through
    // links. One outside the root (a repository around the workspace, or a
    // linked worktree's) is read as it is.
    std::vector<fs::path> inside;
    std::vector<fs::path> object_folders;
    for (const fs::path* git_folder : {&git_dir, &common_dir}) {
        if (!is_within(git_folder->native(), root)) continue;
        for (const std::string_view part : kShownParts) inside.push_back(*git_folder / part);
        object_folders.push_back(*git_folder / "objects");
    }
    VEZ_TRY(refuse_links_leading_out(std::move(inside), root));
    // Nor through alternates: their objects would be shown as this
    // repository's.
    return refuse_alternates_leading_out(std::move(object_folders), root);
}

std::vector<const HeldFolder*> folders_outside(const FoundRepository& found, const ToolWorkspace& workspace) {
    std::vector<const HeldFolder*> out;
    for (const HeldFolder* folder : {found.holder ? &*found.holder : nullptr, &found.git_dir,
                                     found.borrowed ? &*found.borrowed : nullptr}) {
        if (folder != nullptr && !is_within(folder->path.native(), workspace.root.native())) out.push_back(folder);
    }
    return out;
}

std::expected<void, ToolError> check_git_layout(const GitLayout& layout, const std::optional<FoundRepository>& found,
                                                const ToolWorkspace& workspace) {
    // A path outside the root is refused as such; one inside says what it
    // is instead.
    const auto refuse = [&](const fs::path& path, std::string_view inside) {
        if (!is_within(path.native(), workspace.root.native())) return std::unexpected(outside(path));
        return std::unexpected(git_cannot_read(path, inside));
    };
    constexpr std::string_view kOtherGitFolder = "is not the git folder found before git ran";
    const auto git_dir = real_path(layout.git_dir);
    if (!git_dir || !found || *git_dir != found->git_dir.path) {
        return refuse(git_dir.value_or(layout.git_dir), kOtherGitFolder);
    }
    const auto common_dir = real_path(layout.common_dir);
    if (!common_dir || *common_dir != found->common_dir().path) {
        return refuse(common_dir.value_or(layout.common_dir), kOtherGitFolder);
    }
    if (layout.work_tree) {
        constexpr std::string_view kOtherWorkTree = "is the work tree git would show, not the folder that holds .git";
        auto work_tree = real_path(*layout.work_tree);
        if (!work_tree) return refuse(*layout.work_tree, kOtherWorkTree);
        if (!found->holder || *work_tree != found->holder->path) return refuse(*work_tree, kOtherWorkTree);
    }
    return {};
}

}  // namespace tools
