/*
 * Checks the digest of a file, the build information of the running binary and the JSON text
 * written from it. Longer digests are compared with a one-shot OpenSSL digest of the same bytes in
 * memory, so the reading of the file is judged by a computation that reads none. The test of the
 * running binary takes its expected digest from the function the earlier tests check, so it proves
 * only that the two agree.
 */
#include "build_info/build_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.hpp"

namespace {

// One file per test case, removed at the end.
class ScratchFile {
public:
    // mkstemp replaces the X characters in place, which is why the pattern is a mutable string and
    // is read back as the path afterwards. The temporary stream is destroyed at the end of its
    // statement, so the content is flushed and closed before a test can open the file.
    explicit ScratchFile(const std::string& content) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vez-sha-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) ::close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~ScratchFile() { std::filesystem::remove(path_); }
    // A copy would hold the same path, and whichever object died first would remove the file under
    // the other.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The one-shot digest of the whole content, as the reference the streamed
// computation must agree with.
std::string reference_sha256(const std::string& content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits and the terminating zero; the width of two keeps a byte such as 0x0a from
        // shrinking to one digit.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 1. The
// second 64 KiB likewise starts with 5 and the third with 10, so a block hashed twice or out of
// order changes the digest.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

TEST(ComputeFileSha256, MatchesPublishedDigests) {
    const ScratchFile empty("");
    const ScratchFile abc("abc");
    EXPECT_EQ(build_info::compute_file_sha256(empty.path()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(build_info::compute_file_sha256(abc.path()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ComputeFileSha256, StreamsAcrossReadBlockBoundaries) {
    constexpr std::size_t kBlock = 64 * 1024;
    // One byte short of a block, exactly one, one byte over, and three blocks with a tail of 17
    // bytes, 196625 in all.
    for (const std::size_t size : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17}) {
        SCOPED_TRACE(size);
        const std::string content = patterned(size);
        const ScratchFile file(content);
        EXPECT_EQ(build_info::compute_file_sha256(file.path()), reference_sha256(content));
    }
}

TEST(ComputeFileSha256, AbsentWhenTheFileCannotBeRead) {
    const std::filesystem::path missing = std::filesystem::temp_directory_path() / "vez-sha-does-not-exist";
    EXPECT_EQ(build_info::compute_file_sha256(missing), std::nullopt);
    // A directory opens but fails on the first read.
    EXPECT_EQ(build_info::compute_file_sha256(std::filesystem::temp_directory_path()), std::nullopt);
}

TEST(CurrentBuildInfo, DescribesThisBinaryConsistently) {
    const build_info::BuildInfo info = build_info::current_build_info();
    EXPECT_EQ(info.agent_version, "1.2.2");
    EXPECT_THAT(info.source_commit, ::testing::MatchesRegex("[0-9a-f]{40}"));
    EXPECT_EQ(info.target_triple, "x86_64-unknown-linux-gnu");
    EXPECT_EQ(info.build_marker, "moradel-agent-build:" + info.source_commit + ":" +
                                     (info.source_dirty ? "true" : "false") + ":" + info.target_triple);
    // The prefix has 20 characters, the commit 40, the triple 24 and the two inner colons 2, which
    // makes 86; "true" brings it to 90 and "false" to 91.
    EXPECT_EQ(info.build_marker.size(), info.source_dirty ? 90u : 91u);
    EXPECT_EQ(info.binary_sha256, build_info::compute_file_sha256("/proc/self/exe"));
    // The comparison above also holds when both digests are absent, so presence needs its own
    // check before the dereference.
    ASSERT_TRUE(info.binary_sha256.has_value());
    EXPECT_EQ(info.binary_sha256->size(), 64u);
}

TEST(BuildInfoJson, CompactTextKeepsDeclarationOrderAndWritesAbsentAsNull) {
    build_info::BuildInfo info{
        .agent_version = "1.2.2",
        .source_commit = std::string(40, 'a'),
        .source_dirty = false,
        .target_triple = "x86_64-unknown-linux-gnu",
        .build_marker = "m\"k",
        .binary_sha256 = std::nullopt,
    };
    const std::string commit(40, 'a');
    EXPECT_EQ(json::write_compact(info),
              R"({"agent_version":"1.2.2","source_commit":")" + commit +
                  R"(","source_dirty":false,"target_triple":"x86_64-unknown-linux-gnu","build_marker":"m\"k",)"
                  R"("binary_sha256":null})");

    info.binary_sha256 = std::string(64, 'f');
    EXPECT_THAT(json::write_compact(info), ::testing::EndsWith(R"("binary_sha256":")" + std::string(64, 'f') + "\"}"));
}

TEST(BuildInfoJson, GenericValueHasAllSixMembersInKeyOrder) {
    const build_info::BuildInfo info{
        .agent_version = "1.2.2",
        .source_commit = std::string(40, '0'),
        .source_dirty = true,
        .target_triple = "x86_64-unknown-linux-gnu",
        .build_marker = "marker",
        .binary_sha256 = std::nullopt,
    };
    // Going through the generic value sorts the members by key, so binary_sha256 comes second here
    // but last in the direct text.
    EXPECT_EQ(json::write_compact(json::to_value(info)),
              R"({"agent_version":"1.2.2","binary_sha256":null,"build_marker":"marker","source_commit":")" +
                  std::string(40, '0') + R"(","source_dirty":true,"target_triple":"x86_64-unknown-linux-gnu"})");
}

}  // namespace
