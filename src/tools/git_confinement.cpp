/*
 * Gathers the places a git child may read and turns them into a Landlock ruleset. The answer to
 * configuration_origins_query goes through own_configuration_files, whose paths feed
 * GitReadRules::build; allow() then adds folders, and confinement() hands the ruleset to a run. An
 * empty descriptor stands for "no confinement" throughout, and build() and allow() succeed with
 * it.
 */
#include "tools/git_confinement.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ascii.hpp"
#include "platform/landlock.hpp"

namespace tools {
namespace fs = std::filesystem;
namespace {

// What git, the dynamic loader and the C library read wherever git runs.
// Programs and libraries only: no repository is kept there. The program
// folders let a git installed as a script wrapper start, and a filter that
// somehow runs reads nothing else either.
constexpr std::string_view kSystemPlaces[] = {
    "/usr/bin",          "/bin",           "/usr/lib",        "/usr/lib64",          "/lib",
    "/lib64",            "/usr/share/locale", "/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/gitconfig",
    "/etc/gitattributes", "/dev/null",
};

// The user's own configuration, where git looks for it: ~/.gitconfig, the
// XDG folder of git (config, attributes, ignore) and the files the
// environment names instead.
std::vector<fs::path> user_configuration() {
    // Paths are collected without checking that they exist, since allow_if_present passes over
    // missing ones.
    std::vector<fs::path> out;
    const auto variable = [](const char* name) -> std::optional<fs::path> {
        const char* value = std::getenv(name);
        // A variable set to nothing counts as unset.
        if (value == nullptr || *value == '\0') return std::nullopt;
        return fs::path(value);
    };
    const auto home = variable("HOME");
    if (home) out.push_back(*home / ".gitconfig");
    // XDG_CONFIG_HOME replaces ~/.config and is not added to it; ~/.gitconfig stays listed either
    // way.
    if (const auto xdg = variable("XDG_CONFIG_HOME")) {
        out.push_back(*xdg / "git");
    } else if (home) {
        out.push_back(*home / ".config" / "git");
    }
    for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
        if (auto named = variable(name)) out.push_back(std::move(*named));
    }
    return out;
}

// Allows what `path` names, following links; nothing when it is missing.
std::expected<void, platform::IoError> allow_if_present(int ruleset, const fs::path& path) {
    // O_PATH only locates the file, without needing read permission on it. Any failure to open,
    // not just a missing file, leaves the place out of the rules, so git is denied it and the
    // build goes on.
    const platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return {};
    return platform::allow_reading(ruleset, fd.get());
}

ToolError confinement_failed(const platform::IoError& error) {
    return ToolError::internal("Could not confine git: " + error.to_string());
}

}  // namespace

// own_configuration_files relies on the field order these flags give: scope, origin, then key and
// value, each ended by a NUL.
std::vector<std::string> configuration_origins_query() {
    return {"config", "--null", "--show-scope", "--show-origin", "--list"};
}

// For the fields "global", "file:/home/u/.gitconfig" and "core.excludesfile\n~/ignore" with home
// "/home/u", the result is /home/u/.gitconfig and /home/u/ignore. A file is listed once for each
// of its entries; such duplicates grant nothing extra.
std::vector<fs::path> own_configuration_files(std::string_view listing, const fs::path& home) {
    std::vector<fs::path> out;
    // Consumes one field with its NUL. Text without a closing NUL is not a field, so a cut-off
    // listing ends the parse.
    const auto next = [&]() -> std::optional<std::string_view> {
        const auto end = listing.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        const auto field = listing.substr(0, end);
        listing.remove_prefix(end + 1);
        return field;
    };
    while (true) {
        // All three fields are read before any test, so skipping an entry leaves the listing at
        // the start of the next one.
        const auto scope = next();
        const auto origin = next();
        const auto entry = next();
        if (!scope || !origin || !entry) return out;
        if (*scope != "system" && *scope != "global") continue;
        constexpr std::string_view file = "file:/";
        // Keeps the slash that ends the prefix: "file:/etc/gitconfig" gives "/etc/gitconfig".
        // Relative files and origins that are not files do not match.
        if (origin->starts_with(file)) out.emplace_back(origin->substr(file.size() - 1));
        const auto newline = entry->find('\n');
        // A key written without a value has no newline, hence no path to add.
        if (newline == std::string_view::npos) continue;
        const auto key = platform::ascii_lowered(entry->substr(0, newline));
        if (key != "core.excludesfile" && key != "core.attributesfile") continue;
        const auto value = entry->substr(newline + 1);
        if (value.starts_with('/')) {
            out.emplace_back(value);
        } else if (value.starts_with("~/") && !home.empty()) {
            // Both characters of "~/" must go, because joining a path that starts with a slash
            // would discard `home`.
            out.push_back(home / value.substr(2));
        }
    }
}

bool git_confinement_available() { return platform::landlock_abi() > 0; }

std::expected<GitReadRules, ToolError> GitReadRules::build(const ToolWorkspace& workspace,
                                                          const std::vector<fs::path>& configuration,
                                                          std::string_view program) {
    if (!git_confinement_available()) return GitReadRules(platform::UniqueFd{});
    auto ruleset = platform::create_read_ruleset();
    if (!ruleset) return std::unexpected(confinement_failed(ruleset.error()));
    const int id = ruleset->get();

    std::vector<fs::path> trusted{workspace.root, fs::path(program)};
    std::error_code error;
    // Resolves links first, so the prefix is that of the real program: /usr/bin/git gives /usr. On
    // failure the result is empty, and the two folders derived from it are left out.
    const auto prefix = fs::canonical(fs::path(program), error).parent_path().parent_path();
    if (!error) {
        trusted.push_back(prefix / "libexec" / "git-core");
        trusted.push_back(prefix / "lib" / "git-core");
    }
    // A relative value would depend on the current folder of this process, so it is ignored.
    if (const char* exec_path = std::getenv("GIT_EXEC_PATH"); exec_path != nullptr && *exec_path == '/') {
        trusted.emplace_back(exec_path);
    }
    for (const std::string_view place : kSystemPlaces) trusted.emplace_back(place);
    for (auto& place : user_configuration()) trusted.push_back(std::move(place));
    trusted.insert(trusted.end(), configuration.begin(), configuration.end());
    for (const auto& place : trusted) {
        if (place.empty()) continue;
        // One rule that cannot be added fails the whole build, and the unfinished ruleset is
        // closed on return; git is not run with partial rules.
        if (auto allowed = allow_if_present(id, place); !allowed) return std::unexpected(confinement_failed(allowed.error()));
    }
    return GitReadRules(std::move(*ruleset));
}

std::expected<void, ToolError> GitReadRules::allow(const HeldFolder& folder) {
    // Without a ruleset there is nothing to widen, so this is a success and not an error.
    if (!ruleset_) return {};
    if (auto allowed = platform::allow_reading(ruleset_.get(), folder.fd.get()); !allowed) {
        return std::unexpected(confinement_failed(allowed.error()));
    }
    return {};
}

}  // namespace tools
