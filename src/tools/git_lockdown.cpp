#include "tools/git_lockdown.hpp"

#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "json/utf8.hpp"
#include "platform/channel.hpp"
#include "platform/try.hpp"
#include "tools/git_confinement.hpp"
#include "tools/git_layout.hpp"
#include "tools/path_guard.hpp"

namespace tools {
namespace fs = std::filesystem;
namespace {

// The count of configuration entries the agent's own environment gives git.
// A count git cannot read makes the first query fail with git's own error.
std::size_t inherited_config_count() {
    const char* text = std::getenv("GIT_CONFIG_COUNT");
    if (text == nullptr) return 0;
    const std::string_view count(text);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    return error == std::errc{} && end == count.data() + count.size() ? value : 0;
}

// The queries run with a clean-up channel of their own: a record of a group
// confirmed gone would only tell the turn about a process it never asked
// for, but one that may be left must stop it, as after the tool's own run.
class QueryRecords {
public:
    explicit QueryRecords(const ToolInvocationContext& context) : context_(context), quiet_(context) {
        quiet_.process_output.reset();
        if (context.process_output) quiet_.process_output.emplace(channel_);
    }
    [[nodiscard]] const ToolInvocationContext& context() const { return quiet_; }

    void forward_unverified() {
        while (auto record = channel_->receive_until(std::chrono::steady_clock::now())) {
            if (record->state != records::ProcessCleanupState::Verified && context_.process_output) {
                (void)context_.process_output->send(std::move(*record));
            }
        }
    }

private:
    const ToolInvocationContext& context_;
    std::shared_ptr<platform::Channel<protocol::ToolCallStatePayload>> channel_ =
        std::make_shared<platform::Channel<protocol::ToolCallStatePayload>>();
    ToolInvocationContext quiet_;
};

}  // namespace

void add_config_listing(std::string_view listing, GitConfigFindings& findings) {
    constexpr std::string_view filter = "filter.";
    // git ends every entry with a NUL; anything after the last one is not
    // git's listing.
    for (auto end = listing.find('\0'); end != std::string_view::npos; end = listing.find('\0')) {
        const auto entry = listing.substr(0, end);
        listing.remove_prefix(end + 1);
        const auto newline = entry.find('\n');
        const auto key = entry.substr(0, newline);
        if (key.starts_with(filter)) {
            const auto rest = key.substr(filter.size());
            if (const auto dot = rest.rfind('.'); dot != std::string_view::npos) {
                findings.filter_drivers.emplace(rest.substr(0, dot));
            }
        } else if (key == "diff.submodule") {
            findings.diff_submodule = newline == std::string_view::npos ? "" : std::string(entry.substr(newline + 1));
        }
    }
}

std::vector<std::string> gitlink_paths(std::string_view listing) {
    constexpr std::string_view gitlink = "160000 ";
    std::vector<std::string> paths;
    for (auto end = listing.find('\0'); end != std::string_view::npos; end = listing.find('\0')) {
        const auto entry = listing.substr(0, end);
        listing.remove_prefix(end + 1);
        const auto tab = entry.find('\t');
        if (entry.starts_with(gitlink) && tab != std::string_view::npos) paths.emplace_back(entry.substr(tab + 1));
    }
    return paths;
}

GitSettings fixed_lockdown_settings() {
    return {
        {"core.fsmonitor", "false"},
        // No such folder: git finds no hook in it.
        {"core.hooksPath", "/dev/null"},
    };
}

GitSettings lockdown_settings(const GitConfigFindings& findings) {
    GitSettings settings = fixed_lockdown_settings();
    for (const auto& name : findings.filter_drivers) {
        const std::string prefix = "filter." + name;
        settings.emplace_back(prefix + ".clean", "");
        settings.emplace_back(prefix + ".smudge", "");
        settings.emplace_back(prefix + ".process", "");
        settings.emplace_back(prefix + ".required", "false");
    }
    if (findings.diff_submodule == "diff") settings.emplace_back("diff.submodule", "log");
    return settings;
}

std::map<std::string, std::string> git_environment_with(const GitSettings& settings, std::size_t first) {
    auto environment = git_environment();
    std::size_t index = first;
    for (const auto& [key, value] : settings) {
        environment.insert_or_assign("GIT_CONFIG_KEY_" + std::to_string(index), key);
        environment.insert_or_assign("GIT_CONFIG_VALUE_" + std::to_string(index), value);
        ++index;
    }
    environment.insert_or_assign("GIT_CONFIG_COUNT", std::to_string(index));
    return environment;
}

namespace {

using Environment = std::map<std::string, std::string>;

// The environments the queries run with, each with the fixed settings.
struct QueryEnvironments {
    explicit QueryEnvironments(std::size_t first)
        : plain(git_environment_with(fixed_lockdown_settings(), first)), no_repository(plain), top_listing(plain) {
        no_repository.insert_or_assign("GIT_DIR", "/dev/null");
        top_listing.insert_or_assign("GIT_LITERAL_PATHSPECS", "0");
    }
    Environment plain;
    // Told of no repository, git reads none: not the one around the working
    // folder, nor what its configuration includes.
    Environment no_repository;
    // The top-level listing is asked from the working folder, which may lie
    // below the top: ":(top)" reaches the whole index, read as magic even
    // if the agent's environment asks for literal pathspecs.
    Environment top_listing;
};

// What the queries of one call share: they run from the call's folder,
// with a clean-up channel of their own and no cap on what they print.
class Queries {
public:
    Queries(const GitCall& call, const fs::path& folder, std::uint64_t stderr_cap, std::string_view failed_prefix,
            std::size_t first)
        : environments(first),
          call_(call),
          folder_(folder),
          stderr_cap_(stderr_cap),
          failed_prefix_(failed_prefix),
          records_(call.context),
          query_{call.git, call.cwd, call.unusable_folder, call.workspace, records_.context(), call.start} {}
    Queries(const Queries&) = delete;
    Queries& operator=(const Queries&) = delete;

    std::expected<SupervisedRun, ToolError> run(const GitReadRules& rules, std::vector<std::string> args,
                                                const Environment& environment) {
        auto done = run_git(query_, rules, std::move(args), kGitUncapped, stderr_cap_, environment);
        records_.forward_unverified();
        if (!done) return std::unexpected(std::move(done.error()));
        return std::move(done->run);
    }

    // The error of a query git answered with a failure.
    [[nodiscard]] ToolError failure(const SupervisedRun& run) const { return git_failure(run, folder_, failed_prefix_); }

    [[nodiscard]] const GitCall& call() const { return call_; }
    [[nodiscard]] const fs::path& folder() const { return folder_; }

    const QueryEnvironments environments;

private:
    const GitCall& call_;
    const fs::path& folder_;
    std::uint64_t stderr_cap_;
    std::string_view failed_prefix_;
    QueryRecords records_;
    GitCall query_;
};

// The user's and the system's configuration files, which every git of the
// call reads. Listing them is the one git that runs before its rules exist,
// as they are built from its answer: unconfined, but told of no repository
// it reads nothing of the workspace. A git that cannot list them runs
// confined without them.
std::expected<std::vector<fs::path>, ToolError> list_own_configuration(Queries& queries) {
    const auto origins = VEZ_TRY(queries.run(GitReadRules::none_for_configuration_listing(),
                                             configuration_origins_query(), queries.environments.no_repository));
    if (origins.exit_code != 0) return std::vector<fs::path>{};
    const char* home = std::getenv("HOME");
    return own_configuration_files(origins.stdout_text.text, home != nullptr ? home : "");
}

// Vouches for the repository git is to read, before git reads anything of
// it, then lets git read the folders of it found outside the root, as they
// were opened.
std::expected<void, ToolError> admit_repository(Queries& queries, GitReadRules& rules,
                                                const FoundRepository& repository) {
    // Read confined to the git folder asked about, as it was found, and to
    // nothing of the repository around the working folder.
    const auto worktree_setting = [&](const HeldFolder& git_dir) -> std::expected<std::optional<std::string>, ToolError> {
        VEZ_TRY(rules.allow(git_dir));
        const auto asked = VEZ_TRY(queries.run(
            rules, {"config", "--file", (git_dir.path / "config").string(), "--null", "--get", "core.worktree"},
            queries.environments.no_repository));
        const auto& text = asked.stdout_text.text;
        if (asked.exit_code != 0 || text.find('\0') == std::string::npos) return std::nullopt;
        return text.substr(0, text.find('\0'));
    };
    const ToolWorkspace& workspace = queries.call().workspace;
    VEZ_TRY(vouch_for_repository(repository, workspace, worktree_setting));
    for (const HeldFolder* outside : folders_outside(repository, workspace)) VEZ_TRY(rules.allow(*outside));
    return {};
}

// git answers where it reads with one path a line, so a path holding a line
// break does not come back whole: named, when it is one of the folders
// found, as the refusals of what git reads first name theirs.
ToolError unanswerable_layout(const std::optional<FoundRepository>& repository, const fs::path& at) {
    constexpr std::string_view why = "holds a line break, which git's answer cannot carry";
    if (repository) {
        const fs::path* holder = repository->holder ? &repository->holder->path : nullptr;
        for (const fs::path* path : {holder, &repository->git_dir.path, &repository->common_dir().path}) {
            if (path != nullptr && path->native().find('\n') != std::string::npos) return git_cannot_read(*path, why);
        }
    }
    return ToolError::execution_failed(quote_path("A path of the repository at ", json::to_utf8_lossy(at.native()),
                                                  std::string(" ") + std::string(why) +
                                                      ": git cannot read the repository"));
}

// What git, run with `in` (nothing, or "-C" and a submodule), says of where
// it reads in `at`, where `repository` was found.
std::expected<GitLayout, ToolError> ask_layout(Queries& queries, const GitReadRules& rules,
                                               const std::vector<std::string>& in,
                                               const std::optional<FoundRepository>& repository, const fs::path& at) {
    auto args = in;
    const auto layout_query = git_layout_query();
    args.insert(args.end(), layout_query.begin(), layout_query.end());
    const auto asked = VEZ_TRY(queries.run(rules, std::move(args), queries.environments.plain));
    auto layout = parse_git_layout(asked.stdout_text.text, asked.exit_code == 0);
    if (layout) return std::move(*layout);
    if (asked.exit_code != 0) return std::unexpected(queries.failure(asked));
    return std::unexpected(unanswerable_layout(repository, at));
}

// Holds the repository git reads in `at` to the rules: vouched for, git let
// read the folders found outside the root, then asked where it reads,
// confined to them, and its answer compared with what was found.
std::expected<void, ToolError> check_repository(Queries& queries, GitReadRules& rules,
                                                const std::vector<std::string>& in,
                                                const std::optional<FoundRepository>& repository, const fs::path& at) {
    if (repository) VEZ_TRY(admit_repository(queries, rules, *repository));
    const auto layout = VEZ_TRY(ask_layout(queries, rules, in, repository, at));
    return check_git_layout(layout, repository, queries.call().workspace);
}

// The arguments of a query in the repository `at`, a path from the working
// folder ("" for the one around it).
std::vector<std::string> in_repository(const std::string& at, std::initializer_list<std::string_view> args) {
    std::vector<std::string> out;
    if (!at.empty()) out = {"-C", at};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// A checked-out submodule is shown by a git of its own, run inside it: its
// repository, found and held, is checked as the one around the call's
// folder was.
std::expected<std::optional<FoundRepository>, ToolError> check_submodule(Queries& queries, GitReadRules& rules,
                                                                         const std::string& at) {
    auto found = VEZ_TRY(find_repository(queries.folder() / at));
    VEZ_TRY(check_repository(queries, rules, in_repository(at, {}), found, queries.folder() / at));
    return found;
}

// Adds what the configuration of the repository `at` names.
std::expected<void, ToolError> read_configuration(Queries& queries, const GitReadRules& rules, const std::string& at,
                                                  GitConfigFindings& findings) {
    const auto config = VEZ_TRY(queries.run(
        rules, in_repository(at, {"config", "--null", "--get-regexp", kLockdownConfigPattern}),
        queries.environments.plain));
    // 1: no key matched.
    if (config.exit_code != 0 && config.exit_code != 1) return std::unexpected(queries.failure(config));
    GitConfigFindings listed;
    add_config_listing(config.stdout_text.text, listed);
    findings.filter_drivers.merge(listed.filter_drivers);
    // Only the repository the tool's git runs in shows a diff.
    if (at.empty()) findings.diff_submodule = std::move(listed.diff_submodule);
    return {};
}

// The submodules of the repository `at` that git looks into, as paths from
// the working folder: those checked out, whose folder holds a ".git".
std::expected<std::vector<std::string>, ToolError> checked_out_submodules(Queries& queries, const GitReadRules& rules,
                                                                          const std::string& at) {
    auto args = in_repository(at, {"ls-files", "-z", "--stage"});
    if (at.empty()) args.insert(args.end(), {"--", ":(top)"});
    const auto files = VEZ_TRY(queries.run(rules, std::move(args), queries.environments.top_listing));
    if (files.exit_code != 0) return std::unexpected(queries.failure(files));
    std::vector<std::string> out;
    for (const auto& path : gitlink_paths(files.stdout_text.text)) {
        std::string next = at.empty() ? path : at + "/" + path;
        std::error_code error;
        if (fs::exists(queries.folder() / next / ".git", error)) out.push_back(std::move(next));
    }
    return out;
}

// Reads the configuration of the repository around the working folder and
// of its checked-out submodules, nested ones included, each submodule held
// to the rules before git reads anything of it, and each read once,
// whatever links lead to it again. The submodules' repositories stay held
// in `held` while git runs.
std::expected<GitConfigFindings, ToolError> walk_repositories(Queries& queries, GitReadRules& rules,
                                                              std::vector<std::optional<FoundRepository>>& held) {
    GitConfigFindings findings;
    std::vector<std::string> pending{""};
    std::set<fs::path> seen;
    while (!pending.empty()) {
        const std::string at = std::move(pending.back());
        pending.pop_back();
        if (!at.empty()) held.push_back(VEZ_TRY(check_submodule(queries, rules, at)));
        VEZ_TRY(read_configuration(queries, rules, at, findings));
        auto submodules = VEZ_TRY(checked_out_submodules(queries, rules, at));
        for (auto& next : submodules) {
            std::error_code error;
            auto identity = fs::canonical(queries.folder() / next, error);
            if (!error && seen.insert(std::move(identity)).second) pending.push_back(std::move(next));
        }
    }
    return findings;
}

}  // namespace

std::expected<LockedDownGit, ToolError> lock_down_git(const GitCall& call, const fs::path& folder,
                                                      std::uint64_t stderr_cap, std::string_view failed_prefix) {
    const std::size_t first = inherited_config_count();
    Queries queries(call, folder, stderr_cap, failed_prefix, first);
    // What git reads first of the repository around the working folder,
    // found and checked before any git runs: a pipe there would hold git
    // before anything could stop it.
    const auto found = VEZ_TRY(find_repository(folder));
    const auto configuration = VEZ_TRY(list_own_configuration(queries));
    auto rules = VEZ_TRY(GitReadRules::build(call.workspace, configuration, *call.git));
    VEZ_TRY(check_repository(queries, rules, {}, found, folder));
    std::vector<std::optional<FoundRepository>> submodules;
    auto findings = VEZ_TRY(walk_repositories(queries, rules, submodules));
    return LockedDownGit{git_environment_with(lockdown_settings(findings), first), std::move(rules)};
}

}  // namespace tools
