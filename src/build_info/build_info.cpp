#include "build_info/build_info.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// Generated at build time by cmake/BuildProvenance.cmake.
#include "build_info/build_provenance.hpp"
#include "json/hex.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"

namespace build_info {
namespace {

// The marker is formed by the build, not here; this only guards against the
// generated constants and the marker drifting apart.
static_assert(generated::kSourceCommit.size() == 40);
static_assert(generated::kBuildMarker.starts_with("moradel-agent-build:"));

constexpr std::size_t kReadBlock = 64 * 1024;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// /proc/self/exe is opened directly rather than through the path it links
// to: it names the file this process was started from even after that path
// has been replaced or deleted.
const std::optional<std::string>& cached_binary_sha256() {
    static std::once_flag once;
    static std::optional<std::string> digest;
    std::call_once(once, [] { digest = compute_file_sha256("/proc/self/exe"); });
    return digest;
}

}  // namespace

std::optional<std::string> compute_file_sha256(const std::filesystem::path& path) {
    const platform::UniqueFd fd = platform::open_file(path, O_RDONLY);
    if (!fd) return std::nullopt;

    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;

    std::vector<char> buffer(kReadBlock);
    for (;;) {
        const auto n = platform::read_some(fd.get(), buffer.data(), buffer.size());
        if (!n) return std::nullopt;
        if (*n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) return std::nullopt;
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
    return json::lower_hex(std::span(digest.data(), length));
}

BuildInfo current_build_info() {
    return BuildInfo{
        .agent_version = std::string(kAgentVersion),
        .source_commit = std::string(generated::kSourceCommit),
        .source_dirty = generated::kSourceDirty,
        .target_triple = std::string(generated::kTargetTriple),
        .build_marker = std::string(generated::kBuildMarker),
        .binary_sha256 = cached_binary_sha256(),
    };
}

}  // namespace build_info
