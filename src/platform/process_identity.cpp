#include "platform/process_identity.hpp"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

namespace platform {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The names of `folder`'s entries that are positive numbers: the processes
// of /proc, the threads of /proc/self/task.
std::vector<pid_t> numbered_entries(const char* folder) {
    std::vector<pid_t> ids;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder), ::closedir);
    if (!dir) return ids;
    while (const dirent* entry = ::readdir(dir.get())) {
        pid_t id = 0;
        if (parse_number(std::string_view(entry->d_name), id) && id > 0) ids.push_back(id);
    }
    return ids;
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
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    ProcessStat stat;
    stat.state = fields[0][0];
    if (!parse_number(fields[2], stat.process_group) || !parse_number(fields[19], stat.start_ticks)) {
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
        if (stat->state == 'Z' || stat->state == 'X' || stat->start_ticks < since_ticks) continue;
        members.push_back(pid);
    }
    return members;
}

}  // namespace platform
