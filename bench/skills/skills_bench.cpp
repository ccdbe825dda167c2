// Catalog discovery over a root of 500 skill folders (of which discovery
// examines its limit of 256), and the content checksum of large skills: a
// folder at the 256-file limit, the refusal of a folder of 1,000 files, and
// the hash of 1,000 files already in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "skills/content.hpp"
#include "skills/management.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Zero padding to four digits makes name order match number order: 7 gives "file-0007", ahead of
// "file-0010".
std::string numbered(const char* prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    return buf;
}

void BM_DiscoverCatalog500Skills(benchmark::State& state) {
    test_support::TempDir tmp("vez-skills-bench");
    skills::SkillRoots roots{.global = tmp.path() / "home" / ".moradel-zaver" / "skills"};
    for (int i = 0; i < 500; ++i) {
        test_support::write_skill(roots.global, numbered("skill-", i), "A skill used to measure discovery.");
    }
    // Declared outside the loop so that the counter can show how many entries the last discovery
    // returned, which ties the time to a catalog size.
    std::size_t found = 0;
    for (auto _ : state) {
        const auto catalog = skills::discover_skill_catalog(roots);
        found = catalog.entries.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["entries"] = static_cast<double>(found);
}
BENCHMARK(BM_DiscoverCatalog500Skills)->Unit(benchmark::kMillisecond);

fs::path skill_of_files(const fs::path& root, int files) {
    const fs::path folder = test_support::write_skill(root, "big");
    // Starting at 1 leaves one place for the skill's own file: asked for 1,000, the loop adds 999,
    // file-0001 to file-0999. Each holds 1,024 bytes of a single letter, 'b' for i = 1 and back to
    // 'a' at i = 26.
    for (int i = 1; i < files; ++i) {
        test_support::write_skill_resource(folder, "references/" + numbered("file-", i) + ".md",
                                           std::string(1024, static_cast<char>('a' + i % 26)));
    }
    return folder;
}

void BM_ChecksumSkillAtFileLimit(benchmark::State& state) {
    test_support::TempDir tmp("vez-skills-bench");
    // Taking the count from the library's constant keeps this folder at the limit if the limit
    // changes.
    const fs::path folder = skill_of_files(tmp.path(), static_cast<int>(skills::kMaxSkillFiles));
    for (auto _ : state) benchmark::DoNotOptimize(skills::compute_skill_checksum(folder));
}
BENCHMARK(BM_ChecksumSkillAtFileLimit)->Unit(benchmark::kMillisecond);

void BM_ChecksumSkillOf1000FilesRefused(benchmark::State& state) {
    test_support::TempDir tmp("vez-skills-bench");
    const fs::path folder = skill_of_files(tmp.path(), 1000);
    for (auto _ : state) benchmark::DoNotOptimize(skills::compute_skill_checksum(folder));
}
BENCHMARK(BM_ChecksumSkillOf1000FilesRefused)->Unit(benchmark::kMillisecond);

void BM_HashOf1000FilesInMemory(benchmark::State& state) {
    std::vector<skills::SkillFile> files;
    for (int i = 0; i < 1000; ++i) {
        // Paths go in backwards, from file-0999 down to file-0000, so the list is not already in
        // path order. The letter follows i, not the number in the name: file-0999 is filled with
        // 'a'.
        files.push_back({.path = "references/" + numbered("file-", 999 - i) + ".md",
                         .contents = std::string(1024, static_cast<char>('a' + i % 26))});
    }
    // The same list is hashed in each iteration, 1,024,000 bytes of contents, and building it is
    // not timed.
    for (auto _ : state) benchmark::DoNotOptimize(skills::checksum_of_files(files));
}
BENCHMARK(BM_HashOf1000FilesInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
