// A workspace file far larger than memory (sparse, so it costs no disk) is
// refused by every tool that reads files whole, from its size on the
// opened descriptor, before anything is read.
#include <fcntl.h>
#include <unistd.h>

#include "editing/content_hash.hpp"
#include "platform/unique_fd.hpp"
#include "tools/registry.hpp"
#include "unit/tools/workspace_fixture.hpp"

namespace tools {
namespace {

// The shift gives 107374182400 bytes, the figure quoted in the expected messages and far above
// both limits there (10485760 and 67108864). The 64-bit operand matters, since the result does not
// fit in 32 bits.
constexpr std::uint64_t kHugeSize = std::uint64_t{100} << 30;

class HugeFile : public testing::WorkspaceTest {
protected:
    // ftruncate lengthens the new, empty file without writing any data. The checks are EXPECT
    // because gtest's ASSERT macros return from the function, which a constructor does not allow.
    HugeFile() {
        const platform::UniqueFd fd(::open((root_ / "huge.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kHugeSize)), 0);
    }
};

TEST_F(HugeFile, IsRefusedBeforeItIsRead) {
    // This is the hash of empty text, not one taken from the file. The expected error still
    // concerns size, so the size check has to come before any complaint about the hash.
    const std::string hash = editing::content_hash("");
    const std::string edit =
        R"({"path":"huge.txt","expected_hash":")" + hash + R"(","edits":[{"old_text":"a","new_text":"b"}]})";
    const std::string over_64_mib =
        "Resource limit exceeded: File size (107374182400 bytes) exceeds maximum limit of 67108864 bytes";
    const struct {
        std::string_view tool;
        std::string arguments;
        std::string error;
    } cases[] = {
        {"read_file", R"({"path":"huge.txt"})",
         "Resource limit exceeded: File size (107374182400 bytes) exceeds maximum limit of 10485760 bytes"},
        {"edit_file", edit, over_64_mib},
        {"apply_edits", R"({"files":[)" + edit + "]}", over_64_mib},
        {"write_file", R"({"path":"huge.txt","content":"small","expected_hash":")" + hash + R"("})", over_64_mib},
    };
    const ToolRegistry registry = ToolRegistry::with_builtin_tools();
    for (const auto& c : cases) {
        const auto outcome = run(*registry.get(c.tool), c.arguments);
        EXPECT_EQ(shown(outcome), c.error) << c.tool;
        // Calling error() on an outcome that holds a value is undefined, and an unexpected success
        // already fails the comparison above.
        if (!outcome) {
            EXPECT_EQ(outcome.error().kind, ToolErrorKind::ResourceLimitExceeded) << c.tool;
        }
    }
    // The write_file case asked for the content "small"; an unchanged size shows that no refused
    // tool truncated or replaced the file.
    EXPECT_EQ(std::filesystem::file_size(root_ / "huge.txt"), kHugeSize);
}

}  // namespace
}  // namespace tools
