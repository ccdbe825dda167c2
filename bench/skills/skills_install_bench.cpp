// Installing a skill of 200 files from a local HTTPS fake of GitHub: the
// whole install (reference lookup, tree, one download per file, staging,
// validation, promotion) into a fresh skill root per iteration. The number
// of requests one install sends is reported beside the time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "skills/github_install.hpp"
#include "support/fake_github_server.hpp"
#include "support/scoped_env.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kFiles = 200;

std::string numbered(int i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "skills/big/references/file-%04d.md", i);
    return buf;
}

void BM_InstallSkillOf200Files(benchmark::State& state) {
    test_support::FakeGitHubServer server;
    test_support::ScopedEnv trust{"SSL_CERT_FILE", server.ca_file().string()};

    const std::string commit = test_support::FakeGitHubServer::sha_of("bench");
    test_support::FakeRepository repo;
    repo.branches["main"] = commit;
    auto& files = repo.commits[commit].files;
    files["skills/big/SKILL.md"] = test_support::skill_markdown("big", "A skill of many files.", "Use the references.\n");
    for (int i = 1; i < kFiles; ++i) files[numbered(i)] = std::string(2048, static_cast<char>('a' + i % 26));
    server.set_repository("octo", "skills", repo);

    const skills::GitHubClient client = server.client();
    auto source = skills::validate_github_skill_source("octo", "skills", "main", "skills/big");
    if (!source) {
        state.SkipWithError("invalid source");
        return;
    }

    test_support::TempDir tmp("vez-skills-install-bench");
    std::size_t requests_per_install = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh home folder per install; the skill root below it is created
        // by the install.
        const std::filesystem::path home = tmp.path() / std::to_string(round++);
        std::filesystem::create_directory(home);
        const skills::SkillRoots roots{.global = home / ".moradel-zaver" / "skills"};
        const std::size_t before = server.request_count();
        auto operation = skills::new_skill_operation_state();
        state.ResumeTiming();

        auto installed = skills::install_github_skill(roots, *source, *operation,
                                                      records::SkillManagementScope::Global, true, client);
        if (!installed || !std::holds_alternative<records::InstallResult::Installed>(installed->outcome)) {
            const std::string why = installed ? "already installed" : installed.error().display();
            state.SkipWithError(why.c_str());
            return;
        }
        requests_per_install = server.request_count() - before;
    }
    state.counters["files"] = kFiles;
    state.counters["requests"] = static_cast<double>(requests_per_install);
}
BENCHMARK(BM_InstallSkillOf200Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
