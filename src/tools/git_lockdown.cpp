#include "tools/git_lockdown.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "json/utf8.hpp"
#include "platform/channel.hpp"
#include "platform/try.hpp"
#include "tools/git_confinement.hpp"
#include "tools/git_layout.hpp"

namespace tools {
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

std::expected<LockedDownGit, ToolError> lock_down_git(const GitCall& call, const std::filesystem::path& folder,
                                                      std::uint64_t stderr_cap, std::string_view failed_prefix) {
    const std::size_t first = inherited_config_count();
    const auto environment = git_environment_with(fixed_lockdown_settings(), first);
    // The top-level listing is asked from the working folder, which may lie
    // below the top: ":(top)" reaches the whole index, read as magic even if
    // the agent's environment asks for literal pathspecs.
    auto listing_environment = environment;
    listing_environment.insert_or_assign("GIT_LITERAL_PATHSPECS", "0");

    QueryRecords records(call.context);
    const GitCall query{call.git, call.cwd, call.unusable_folder, call.workspace, records.context(), call.start};
    // Empty until the rules are built: only the configuration listing runs
    // before, and it reads nothing of the workspace.
    platform::UniqueFd ruleset;
    const auto run = [&](std::vector<std::string> args,
                         const std::map<std::string, std::string>& env) -> std::expected<SupervisedRun, ToolError> {
        auto done = run_git(query, std::move(args), kGitUncapped, stderr_cap, env, ruleset.get());
        records.forward_unverified();
        if (!done) return std::unexpected(std::move(done.error()));
        return std::move(done->run);
    };
    // Told of no repository, git reads none: not the one around the working
    // folder, nor what its configuration includes.
    auto unrepositoried = environment;
    unrepositoried.insert_or_assign("GIT_DIR", "/dev/null");

    // What git reads first of the repository around the working folder,
    // found and checked before any git runs: a pipe there would hold git
    // before anything could stop it.
    std::vector<std::optional<FoundRepository>> found;
    found.push_back(VEZ_TRY(find_repository(folder)));

    // The user's and the system's configuration, which every git of the
    // call reads; a git that cannot list it runs confined without it.
    const auto origins = VEZ_TRY(run(configuration_origins_query(), unrepositoried));
    std::vector<std::filesystem::path> configuration;
    if (origins.exit_code == 0) {
        const char* home = std::getenv("HOME");
        configuration = own_configuration_files(origins.stdout_text.text, home != nullptr ? home : "");
    }
    ruleset = VEZ_TRY(git_read_ruleset(call.workspace, configuration, *call.git));

    // Read confined to the git folder asked about, as it was found, and to
    // nothing of the repository around the working folder.
    const auto worktree_setting = [&](const HeldFolder& git_dir) -> std::expected<std::optional<std::string>, ToolError> {
        VEZ_TRY(allow_git_folder(ruleset, git_dir));
        const auto asked = VEZ_TRY(run(
            {"config", "--file", (git_dir.path / "config").string(), "--null", "--get", "core.worktree"}, unrepositoried));
        const auto& text = asked.stdout_text.text;
        if (asked.exit_code != 0 || text.find('\0') == std::string::npos) return std::nullopt;
        return text.substr(0, text.find('\0'));
    };
    // Where git, run with `in` (nothing, or "-C" and a submodule), reads,
    // vouched for before git reads anything of that repository; git is then
    // let read the folders found outside the root, as they were opened, and
    // asked where it reads, confined to them. A checked-out submodule is
    // shown by a git of its own, run inside it: its repository is held to
    // the same rules as the one around the call's folder.
    const auto check_layout = [&](const std::vector<std::string>& in,
                                  const std::optional<FoundRepository>& repository,
                                  const std::filesystem::path& at) -> std::expected<void, ToolError> {
        if (repository) {
            VEZ_TRY(vouch_for_repository(*repository, call.workspace, worktree_setting));
            for (const HeldFolder* outside : folders_outside(*repository, call.workspace)) {
                VEZ_TRY(allow_git_folder(ruleset, *outside));
            }
        }
        auto args = in;
        const auto layout_query = git_layout_query();
        args.insert(args.end(), layout_query.begin(), layout_query.end());
        const auto asked = VEZ_TRY(run(std::move(args), environment));
        const auto layout = parse_git_layout(asked.stdout_text.text, asked.exit_code == 0);
        if (!layout && asked.exit_code != 0) return std::unexpected(git_failure(asked, folder, failed_prefix));
        if (!layout) return std::unexpected(ToolError::access_denied(json::to_utf8_lossy(at.native())));
        return check_git_layout(*layout, repository);
    };
    VEZ_TRY(check_layout({}, found.front(), folder));

    GitConfigFindings findings;
    // Repositories still to read, as paths from the working folder ("" for
    // the one around it); each submodule is read once, whatever links lead
    // to it again.
    std::vector<std::string> pending{""};
    std::set<std::filesystem::path> seen;
    while (!pending.empty()) {
        const std::string at = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> in;
        if (!at.empty()) {
            in = {"-C", at};
            found.push_back(VEZ_TRY(find_repository(folder / at)));
            VEZ_TRY(check_layout(in, found.back(), folder / at));
        }

        auto args = in;
        args.insert(args.end(), {"config", "--null", "--get-regexp", std::string(kLockdownConfigPattern)});
        auto config = VEZ_TRY(run(std::move(args), environment));
        // 1: no key matched.
        if (config.exit_code != 0 && config.exit_code != 1) {
            return std::unexpected(git_failure(config, folder, failed_prefix));
        }
        GitConfigFindings found;
        add_config_listing(config.stdout_text.text, found);
        findings.filter_drivers.merge(found.filter_drivers);
        // Only the repository the tool's git runs in shows a diff.
        if (at.empty()) findings.diff_submodule = std::move(found.diff_submodule);

        args = in;
        args.insert(args.end(), {"ls-files", "-z", "--stage"});
        if (at.empty()) args.insert(args.end(), {"--", ":(top)"});
        auto files = VEZ_TRY(run(std::move(args), listing_environment));
        if (files.exit_code != 0) return std::unexpected(git_failure(files, folder, failed_prefix));
        for (const auto& path : gitlink_paths(files.stdout_text.text)) {
            const std::string next = at.empty() ? path : at + "/" + path;
            // git looks into a submodule only when it is checked out: when
            // its folder holds a ".git".
            std::error_code error;
            if (!std::filesystem::exists(folder / next / ".git", error)) continue;
            auto identity = std::filesystem::canonical(folder / next, error);
            if (error || !seen.insert(std::move(identity)).second) continue;
            pending.push_back(next);
        }
    }
    return LockedDownGit{git_environment_with(lockdown_settings(findings), first), std::move(ruleset)};
}

}  // namespace tools
