/*
 * Works from the text files and folder listings of /proc, turning them into values that tell one
 * process from another and into lists of processes that match a parent, a group or a working
 * folder. Small readers at the top give an absent value when a file cannot be read or parsed. Ids
 * are listed first and looked up afterwards, so a process may vanish in between; its stat file
 * then cannot be read and the scans pass over it. The working folder is judged the other way
 * round: when it cannot be determined, the process stays in the result. No state is kept between
 * calls.
 */
#include "platform/process_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace platform {

namespace {

// Reads to the end of the stream without asking for a size, since files under /proc commonly
// report a size of zero. An empty file gives an empty string, which is not the same as absent.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// The whole text has to be the number: "42" parses, while "42a", " 42", "+42", an empty text and a
// value too large for Number are refused. This strictness is what lets numbered_entries pass over
// names such as "self".
template <class Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The names of `folder`'s entries that are positive numbers: the processes
// of /proc, the threads of /proc/self/task.
std::vector<pid_t> numbered_entries(const char* folder) {
    std::vector<pid_t> ids;
    // The deleter is not called for a null pointer, so a failed opendir needs no cleanup. The
    // caller sees an empty list then, the same as for a folder without numbered entries.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder), ::closedir);
    if (!dir) return ids;
    while (const dirent* entry = ::readdir(dir.get())) {
        pid_t id = 0;
        if (parse_number(std::string_view(entry->d_name), id) && id > 0) ids.push_back(id);
    }
    return ids;
}

// A zombie keeps its entry in /proc until its parent collects it, so being listed there does not
// mean a process still runs.
bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// The real user id from /proc/<pid>/status ("Uid:" then real, effective,
// saved and file-system ids).
std::optional<uid_t> real_user_of(pid_t pid) {
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!text) return std::nullopt;
    // The leading line break ties the match to the start of a line, so "Uid:" inside another line
    // is not taken for the key.
    constexpr std::string_view kKey = "\nUid:";
    const std::size_t at = text->find(kKey);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(at + kKey.size());
    // With nothing but blanks left, the search gives npos, and removing more than the view holds
    // is undefined. The minimum leaves an empty view instead, which parse_number refuses.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    uid_t uid = 0;
    if (!parse_number(rest.substr(0, rest.find_first_of(" \t\n")), uid)) return std::nullopt;
    return uid;
}

// This process and its ancestors, up to the first that cannot be read.
std::set<pid_t> self_and_ancestors() {
    std::set<pid_t> out{::getpid()};
    // The insertion records the id and also ends the walk when an id turns up twice. A parent of
    // 0, which the first process has, ends it too.
    for (pid_t pid = ::getppid(); pid > 0 && out.insert(pid).second;) {
        const auto stat = read_process_stat(pid);
        if (!stat) break;
        pid = stat->parent;
    }
    return out;
}

// Inode numbers are unique only within one file system, so the device has to be compared with
// them.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

// Unknown is kept apart from Outside because processes_working_in drops a process only for
// Outside.
enum class Where : std::uint8_t { Inside, Outside, Unknown };

// A path, made comparable as text with the working folders the kernel
// shows, which are resolved: its links resolved as far as it exists, normal
// form, no trailing slash.
std::string comparable_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path;
    // Normal form keeps a final slash: "/srv/app/" would not equal the "/srv/app" the kernel
    // shows. The loop below removes it but leaves "/" whole.
    std::string out = resolved.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The character after the prefix must be a slash: "/srv/app" takes in "/srv/app/src" but not
// "/srv/apple". The root needs its own case, since its prefix already ends in the slash.
bool path_in_scope(std::string_view path, std::string_view folder, bool and_below) {
    if (path == folder) return true;
    if (!and_below) return false;
    if (folder == "/") return true;
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether the working folder of `pid` is in the scope; `target` is the
// scope folder's identity when it exists, `folder` its comparable path.
Where working_folder_in(pid_t pid, const FolderScope& scope, const std::string& folder,
                        const std::optional<FileId>& target) {
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    // O_PATH gives a handle for fstat and for climbing without needing read permission on the
    // folder itself.
    UniqueFd at(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // These two errors mean the process is gone, so it works nowhere. Others, such as a refused
    // permission, say nothing about the folder.
    if (!at) return errno == ENOENT || errno == ESRCH ? Where::Outside : Where::Unknown;
    auto here = file_id(at.get());
    if (!here) return Where::Unknown;
    if (target) {
        if (*here == *target) return Where::Inside;
        // Up from the working folder until the scope's folder or the root.
        // A deleted folder has no way up; its path decides below.
        for (int depth = 0; scope.and_below && depth < 4096; ++depth) {
            UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            const auto above = up ? file_id(up.get()) : std::nullopt;
            if (!above) break;
            if (*above == *target) return Where::Inside;
            // The parent of the root is the root itself, so an unchanged identity means the climb
            // has reached the top.
            if (*above == *here) break;
            here = above;
            at = std::move(up);
        }
    }
    std::array<char, 4096> text{};
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
    // readlink cuts a long path without saying so, so a completely filled buffer may hold only
    // part of it.
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return Where::Unknown;
    std::string_view path(text.data(), static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return path_in_scope(path, folder, scope.and_below) ? Where::Inside : Where::Outside;
}

}  // namespace

std::optional<std::string> current_boot_id() {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> boot_time_unix_seconds() {
    auto text = read_small_file("/proc/stat");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kKey = "btime ";
        if (!line.starts_with(kKey)) continue;
        std::uint64_t seconds = 0;
        if (parse_number(std::string_view(line).substr(kKey.size()), seconds)) return seconds;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ProcessStat> parse_process_stat(const std::string& text) {
    // For "7 (a) b) S 1 7 ..." the last parenthesis is the one after "b", so the name's own
    // parenthesis does not shift the fields.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the name come the fields from the third on: state, ppid, pgrp,
    // ... and the start time as the 22nd.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty() && fields.size() < 20) {
        const std::size_t begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const std::size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Field n of the file sits at index n - 3, so the 22nd is at 19 and twenty fields are needed.
    // The state must be a single character.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    ProcessStat stat;
    stat.state = fields[0][0];
    if (!parse_number(fields[1], stat.parent) || !parse_number(fields[2], stat.process_group) ||
        !parse_number(fields[19], stat.start_ticks)) {
        return std::nullopt;
    }
    return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    return parse_process_stat(*text);
}

std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> children;
    for (const pid_t tid : numbered_entries("/proc/self/task")) {
        const auto list = read_small_file("/proc/self/task/" + std::to_string(tid) + "/children");
        if (!list) continue;
        std::string_view rest(*list);
        while (!rest.empty()) {
            const std::size_t end = rest.find_first_of(" \n");
            pid_t pid = 0;
            if (parse_number(rest.substr(0, end), pid) && pid > 0) children.push_back(pid);
            // Steps over the separator as well. Two in a row give an empty piece, which
            // parse_number refuses.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    return children;
}

std::vector<pid_t> live_group_members_since(pid_t process_group, std::uint64_t since_ticks) {
    std::vector<pid_t> members;
    for (const pid_t pid : numbered_entries("/proc")) {
        const auto stat = read_process_stat(pid);
        if (!stat || stat->process_group != process_group) continue;
        // Ticks are compared with ticks, both counted from the same boot, so a `since_ticks` saved
        // before a restart has no meaning here.
        if (ended(*stat) || stat->start_ticks < since_ticks) continue;
        members.push_back(pid);
    }
    return members;
}


std::vector<pid_t> processes_working_in(const FolderScope& scope, std::uint64_t since_unix_ms) {
    const uid_t user = ::getuid();
    const std::set<pid_t> excluded = self_and_ancestors();
    const std::optional<std::uint64_t> boot = boot_time_unix_seconds();
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const std::string folder = scope.folder.empty() ? std::string() : comparable_path(scope.folder);
    // Stays empty when the folder cannot be opened; working_folder_in then compares paths only.
    std::optional<FileId> target;
    if (!folder.empty()) {
        const UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (opened) target = file_id(opened.get());
    }

    std::vector<pid_t> found;
    for (const pid_t pid : numbered_entries("/proc")) {
        if (excluded.contains(pid)) continue;
        const auto stat = read_process_stat(pid);
        if (!stat || ended(*stat)) continue;
        if (boot && ticks_per_second > 0) {
            // The latest the process can have started: the boot time is
            // whole seconds and the start a whole number of ticks, both
            // rounded down.
            const std::uint64_t latest =
                (*boot + 1) * 1000 + (stat->start_ticks + 1) * 1000 / static_cast<std::uint64_t>(ticks_per_second);
            // With boot 1000, 100 ticks per second and start tick 250, the latest start is 1001000
            // + 2510 = 1003510 ms. A limit of 1003600 rules the process out; 1003400 keeps it,
            // though it may have started slightly earlier.
            if (latest < since_unix_ms) continue;
        }
        // Its owner costs a read of its status file, so it is asked last.
        if (real_user_of(pid) != user) continue;
        if (!folder.empty() && working_folder_in(pid, scope, folder, target) == Where::Outside) continue;
        found.push_back(pid);
    }
    return found;
}

}  // namespace platform
