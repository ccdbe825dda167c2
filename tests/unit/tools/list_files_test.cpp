/*
 * Builds small trees in a workspace folder, runs the list_files tool on them with raw JSON
 * arguments and checks the JSON it returns. Tests create their files with put before calling run,
 * then read the "entries" array and the "depth_limited" and "truncated" flags from the outcome's
 * content. Where order does not matter the entries are compared as sorted sets or sorted text, as
 * the walk order depends on the file system. Failures are compared as the text that shown makes of
 * the outcome.
 */
#include "tools/list_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "workspace_fixture.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

class ListFiles : public testing::WorkspaceTest {
protected:
    std::shared_ptr<const Tool> tool_ = make_list_files_tool();

    // The listed paths, sorted (the walk itself follows the file system's order).
    std::set<std::string> paths(const ToolOutcome& outcome) {
        // A failed outcome gives an empty set, just as an empty listing does, so assert
        // has_value() first where the two must be told apart. The set also merges duplicates and
        // hides the order.
        std::set<std::string> out;
        if (!outcome) return out;
        for (const auto& entry : outcome->content.find("entries")->as_array()) out.insert(entry.find("path")->as_string());
        return out;
    }
};

TEST_F(ListFiles, DepthGitAndPatternFilters) {
    // The name .git appears here as a top-level folder, as a plain file and as a nested folder;
    // none of the three may turn up in a listing.
    put("a.txt", "aaa");
    put("src/main.cpp", "");
    put("src/deep/x.hpp", "");
    put(".git/config", "");
    put("src/.git", "a file named .git");
    put("src/deep/.git/HEAD", "");

    // Without max_depth only the direct children are listed: src appears, src/main.cpp does not.
    // That default cut leaves depth_limited false, although src has contents.
    auto shallow = run(*tool_, "{}");
    ASSERT_TRUE(shallow.has_value()) << shown(shallow);
    EXPECT_EQ(paths(shallow), (std::set<std::string>{"a.txt", "src"}));
    EXPECT_EQ(shallow->content.find("path")->as_string(), ".");
    EXPECT_FALSE(shallow->content.find("depth_limited")->as_bool());
    EXPECT_FALSE(shallow->content.find("truncated")->as_bool());

    EXPECT_EQ(paths(run(*tool_, R"({"max_depth":0})")), std::set<std::string>{});
    EXPECT_EQ(paths(run(*tool_, R"({"max_depth":5})")),
              (std::set<std::string>{"a.txt", "src", "src/main.cpp", "src/deep", "src/deep/x.hpp"}));
    // Depth counts from the requested folder, so src/deep/x.hpp is at level 2, yet paths stay
    // relative to the workspace root. The pattern "deep/" is found inside that path but not in
    // "src/deep", which has no trailing slash.
    EXPECT_EQ(paths(run(*tool_, R"({"path":"src","max_depth":2,"glob_pattern":"deep/"})")),
              std::set<std::string>{"src/deep/x.hpp"});
    // The star is no wildcard: src/main.cpp is within this depth and still does not match.
    EXPECT_EQ(paths(run(*tool_, R"({"max_depth":5,"glob_pattern":"*.cpp"})")), std::set<std::string>{});
    // Naming .git as the starting folder does not get round the exclusion; the result is empty.
    EXPECT_EQ(paths(run(*tool_, R"({"path":".git","max_depth":5})")), std::set<std::string>{});
}

TEST_F(ListFiles, EntryObjectsAndSymbolicLinks) {
    put("dir/file.txt", "12345");
    // The link leads to a folder but is reported only as a symlink, with a null size. It is not
    // followed either: link/file.txt is missing from the result, though depth 3 would reach it.
    fs::create_directory_symlink(root_ / "dir", root_ / "link");
    auto outcome = run(*tool_, R"({"max_depth":3})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    std::vector<std::string> entries;
    for (const auto& entry : outcome->content.find("entries")->as_array()) entries.push_back(json::write_compact(entry));
    // Sorting compares the JSON text, where "false" comes before "true": the link has both is_dir
    // and is_file false, the file differs at is_file, and the folder comes last.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{
                           R"({"is_dir":false,"is_file":false,"is_symlink":true,"path":"link","size":null})",
                           R"({"is_dir":false,"is_file":true,"is_symlink":false,"path":"dir/file.txt","size":5})",
                           R"({"is_dir":true,"is_file":false,"is_symlink":false,"path":"dir","size":null})",
                       }));
}

TEST_F(ListFiles, WalkOrderIsPreOrder) {
    // A single chain gives each folder one child, so the order cannot vary with the file system
    // and only parent before content is tested.
    put("d/e/f/g.txt", "");
    auto outcome = run(*tool_, R"({"max_depth":10})");
    ASSERT_TRUE(outcome.has_value());
    std::vector<std::string> order;
    for (const auto& entry : outcome->content.find("entries")->as_array()) order.push_back(entry.find("path")->as_string());
    EXPECT_EQ(order, (std::vector<std::string>{"d", "d/e", "d/e/f", "d/e/f/g.txt"}));
}

TEST_F(ListFiles, DepthIsCappedAt64) {
    fs::path deep;
    // Each of the 70 nested folders adds one entry. The request for depth 100 stops after 64 of
    // them, and depth_limited reports the 6 left out.
    for (int k = 0; k < 70; ++k) deep /= "d";
    fs::create_directories(root_ / deep);
    auto outcome = run(*tool_, R"({"max_depth":100})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    EXPECT_EQ(outcome->content.find("entries")->as_array().size(), 64u);
    EXPECT_TRUE(outcome->content.find("depth_limited")->as_bool());
}

TEST_F(ListFiles, ListedLimit) {
    // Exactly 5000 entries fill the limit without exceeding it, so truncated must stay false.
    for (int k = 0; k < 5000; ++k) put("many/f" + std::to_string(k), "");
    auto exact = run(*tool_, R"({"path":"many"})");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->content.find("entries")->as_array().size(), 5000u);
    EXPECT_FALSE(exact->content.find("truncated")->as_bool());

    // With 5001 files the count stays at 5000, and only the flag tells that something was left
    // out.
    put("many/one_more", "");
    auto over = run(*tool_, R"({"path":"many"})");
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->content.find("entries")->as_array().size(), 5000u);
    EXPECT_TRUE(over->content.find("truncated")->as_bool());
}

TEST_F(ListFiles, Refusals) {
    put("file.txt", "");
    EXPECT_EQ(shown(run(*tool_, R"({"path":"file.txt"})")), "Invalid input: Path 'file.txt' is not a directory");
    EXPECT_EQ(shown(run(*tool_, R"({"path":"nope"})")), "Not found: Directory 'nope' does not exist");
    EXPECT_EQ(shown(run(*tool_, R"({"path":"/etc"})")),
              "Access denied: path '/etc' is outside the workspace root boundary");
    // rfind with position 0 tests for a prefix, so the parser's own wording after it may change
    // freely.
    EXPECT_EQ(shown(run(*tool_, R"({"max_depth":"x"})")).rfind("Invalid input: Invalid list_files arguments: ", 0), 0u);
}

}  // namespace
}  // namespace tools
