// Benchmark mode opens its durable session store at start-up: the storage
// root and its sessions folder exist (owner-only) before the first request,
// and a root that cannot be created stops the start with the store's error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

e2e::Finished run_benchmark_mode(const test_support::TempDir& dir, const std::filesystem::path& root) {
    e2e::SpawnOptions options;
    options.args = {"--benchmark-mode", "--storage-root", root.string(), "--benchmark-allowed-tools", "read_file"};
    options.env = e2e::isolated_environment(dir.path() / "env");
    auto agent = e2e::AgentProcess::spawn(options);
    if (!agent) return {"", agent.error(), std::nullopt};
    return agent->finish(20s);
}

TEST(BenchmarkStoreTest, StartUpCreatesThePrivateStorageRoot) {
    test_support::TempDir dir;
    const std::filesystem::path root = dir.path() / "root";
    const e2e::Finished done = run_benchmark_mode(dir, root);
    EXPECT_EQ(done.status, (e2e::ExitStatus{0, 0})) << done.err;
    struct stat st {};
    ASSERT_EQ(::stat((root / "sessions").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(BenchmarkStoreTest, UnusableRootStopsTheStart) {
    test_support::TempDir dir;
    const std::filesystem::path root = dir.path() / "a-file";
    std::ofstream(root) << "x";
    const e2e::Finished done = run_benchmark_mode(dir, root);
    EXPECT_EQ(done.status, (e2e::ExitStatus{1, 0}));
    EXPECT_NE(done.err.find("Error: I/O error: Not a directory (os error 20)"), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("Stdio server initialized"), std::string::npos) << done.err;
}

}  // namespace
