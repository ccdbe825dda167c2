#pragma once
// Which build this executable is: version, source revision, target and the
// fingerprint of the file actually running. Printed by `--build-info` and
// handed to the front end in the `initialize` result, so a session can be
// tied to one exact binary.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "json/record_roads.hpp"

namespace build_info {

// The one version the command line and the provenance both report.
inline constexpr std::string_view kAgentVersion = "1.2.2";

struct BuildInfo {
    std::string agent_version;
    std::string source_commit;  // 40 lowercase hex digits; all zeros outside a git checkout
    bool source_dirty = false;
    std::string target_triple;
    std::string build_marker;  // "moradel-agent-build:{commit}:{dirty}:{target}"
    std::optional<std::string> binary_sha256;
};

// A fresh record. The executable is hashed on the first call in the process
// (concurrent first callers wait for that one computation); every later call
// copies the cached result, so replacing the file on disk while running does
// not change what is reported.
BuildInfo current_build_info();

// SHA-256 of a file's contents in lowercase hex, or nothing when the file
// cannot be opened or read.
std::optional<std::string> compute_file_sha256(const std::filesystem::path& path);

}  // namespace build_info

// Written directly (`--build-info`) the members keep this order; as a
// generic value (`agent_build` in `initialize`) they end up in key order.
// A front end reading the target needs this key: "target_triple".
template <>
struct json::Schema<build_info::BuildInfo> {
    using T = build_info::BuildInfo;
    static constexpr std::string_view name = "BuildInfo";
    static constexpr auto fields = std::make_tuple(
        json::required("agent_version", &T::agent_version),
        json::required("source_commit", &T::source_commit),
        json::required("source_dirty", &T::source_dirty),
        json::required("target_triple", &T::target_triple),
        json::required("build_marker", &T::build_marker),
        json::optional("binary_sha256", &T::binary_sha256));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_BUILD_INFO_BUILD_INFO_ROADS(mode)     \
    VEZ_WRITER(mode, build_info::BuildInfo)       \
    VEZ_VALUE_WRITER(mode, build_info::BuildInfo)
VEZ_BUILD_INFO_BUILD_INFO_ROADS(VEZ_ROADS_EXTERN)
