/*
 * Reads, checksums and removes the files of a skill folder. The checksum path opens the folder
 * once, gathers its files recursively beneath that one descriptor, then hashes the sorted list, so
 * the result depends on relative paths and contents alone. The link check and the removal work on
 * path text instead, and the removal runs the link check on each subtree before it touches it. The
 * walks stop at the first problem and return it as a SkillManagementError.
 */
#include "skills/content.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <variant>

#include "json/hex.hpp"
#include "json/utf8.hpp"
#include "platform/readable_file.hpp"
#include "platform/whole_file.hpp"

namespace skills {
namespace {

using ManagementKind = SkillManagementErrorKind;

using failures::failure;
std::unexpected<SkillManagementError> io_failure(const std::error_code& ec) {
    return std::unexpected(management_io_error(platform::IoError{ec.value()}));
}
using failures::last_io_failure;

std::size_t total_bytes(const std::vector<SkillFile>& files) {
    std::size_t total = 0;
    for (const SkillFile& file : files) total += file.contents.size();
    return total;
}

// Joins the components with "/" and replaces invalid UTF-8, so the result is a label for the
// checksum and the file list. Files are opened with the native path, since a replaced byte would
// no longer name the same file.
std::string relative_text(const std::filesystem::path& relative) {
    std::string out;
    for (const auto& component : relative) {
        if (!out.empty()) out += '/';
        out += json::to_utf8_lossy(component.native());
    }
    return out;
}

// The most significant byte goes first, whatever the machine's byte order: a length of 258 is fed
// as 0, 0, 0, 0, 0, 0, 1, 2.
void feed_length(EVP_MD_CTX* ctx, std::uint64_t length) {
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
}

}  // namespace

namespace {

std::unexpected<SkillManagementError> open_failure(const platform::IoError& error) {
    // A link or a file where the folder was: swapped in after it was listed.
    if (platform::leads_out(error) || error.code == ENOTDIR) return failure(ManagementKind::UnsafeEntry);
    return std::unexpected(management_io_error(platform::IoError{error.code}));
}

// The folder `relative` ("" for the skill folder itself) is opened for
// listing beneath the skill folder's descriptor, each of its entries looked
// at in it without following a link, and each file opened beneath the same
// descriptor with no link allowed on the way: a folder swapped for a link
// at any moment makes the walk fail, never read elsewhere.
std::expected<void, SkillManagementError> collect_below(const platform::BeneathRoot& root,
                                                        const std::filesystem::path& relative,
                                                        std::vector<SkillFile>& files) {
    // This descriptor stays open while nested folders are walked, so the depth of the tree adds to
    // the number of open descriptors.
    auto listing = root.open(relative.native(), O_RDONLY | O_DIRECTORY, platform::Links::Refuse);
    if (!listing) return open_failure(listing.error());
    // The names are copied before any entry is handled, because the views handed to the visitor do
    // not outlive the listing.
    std::vector<std::string> names;
    auto listed = visit_names_at(listing->get(), [&](std::string_view name) {
        names.emplace_back(name);
        return true;
    });
    if (!listed) return std::unexpected(management_io_error(platform::IoError{listed.error().code}));
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(listing->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(management_io_error(platform::IoError{errno}));
        }
        // This test stands before the provenance name is skipped, so a link under that name is
        // still refused.
        if (S_ISLNK(status.st_mode)) return failure(ManagementKind::UnsafeEntry);
        // The provenance record lies inside the folder it describes; leaving it out means that
        // writing or changing it does not alter the checksum.
        if (name == kProvenanceFileName) continue;
        const std::filesystem::path path = relative / name;
        if (S_ISDIR(status.st_mode)) {
            if (auto nested = collect_below(root, path, files); !nested) return nested;
            continue;
        }
        if (!S_ISREG(status.st_mode)) return failure(ManagementKind::UnsafeEntry);
        // Tested before the file is added: with 255 files in the list one more is accepted, with
        // 256 the walk fails.
        if (files.size() >= kMaxSkillFiles) return failure(ManagementKind::InvalidContent);
        const std::size_t used = total_bytes(files);
        // The entry may have been replaced since fstatat looked at it, so the open checks again,
        // and a link or special file found now gives the same UnsafeEntry as above.
        auto opened = platform::open_readable_file(root, path.native());
        if (!opened) {
            const auto fault = opened.error().fault;
            if (fault == platform::ReadableFileFault::LeadsOut || fault == platform::ReadableFileFault::NotRegular) {
                return failure(ManagementKind::UnsafeEntry);
            }
            return std::unexpected(management_io_error(opened.error().error));
        }
        // The limit is what is left of the shared budget: after 3 MiB of earlier files, this one
        // may hold at most 7 MiB.
        auto contents = platform::read_whole_file(opened->fd.get(), kMaxSkillContentBytes - used);
        if (!contents) {
            // A system error keeps its cause; the other failure of the read is reported as content
            // beyond the limits.
            if (const auto* io = std::get_if<platform::IoError>(&contents.error())) {
                return std::unexpected(management_io_error(*io));
            }
            return failure(ManagementKind::InvalidContent);
        }
        files.push_back(SkillFile{.path = relative_text(path), .contents = std::move(*contents)});
    }
    return {};
}

}  // namespace

// On failure `files` keeps what was appended before the problem, so the list is complete only
// after success.
std::expected<void, SkillManagementError> collect_skill_files(const platform::BeneathRoot& folder,
                                                              std::vector<SkillFile>& files) {
    return collect_below(folder, std::filesystem::path(), files);
}

std::expected<SkillFolder, SkillManagementError> open_recorded_skill(const std::filesystem::path& skill_folder) {
    auto skill = open_recorded_skill_folder(skill_folder);
    if (!skill) return open_failure(skill.error());
    return std::move(*skill);
}

// Takes the list by value because it reorders it. Sorting is needed since folders are listed in
// whatever order the system gives.
std::string checksum_of_files(std::vector<SkillFile> files) {
    std::sort(files.begin(), files.end(), [](const SkillFile& a, const SkillFile& b) { return a.path < b.path; });
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const SkillFile& file : files) {
        // The lengths mark where each field ends. Without them, path "ab" with content "c" and
        // path "a" with content "bc" would feed the same bytes.
        feed_length(ctx.get(), file.path.size());
        EVP_DigestUpdate(ctx.get(), file.path.data(), file.path.size());
        feed_length(ctx.get(), file.contents.size());
        EVP_DigestUpdate(ctx.get(), file.contents.data(), file.contents.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    // Only the `length` bytes written are encoded: 32 for SHA-256, although the buffer has room
    // for the largest digest.
    return json::lower_hex(std::span(digest.data(), length));
}

std::expected<std::string, SkillManagementError> compute_skill_checksum(const platform::BeneathRoot& folder) {
    std::vector<SkillFile> files;
    if (auto collected = collect_skill_files(folder, files); !collected) return std::unexpected(collected.error());
    return checksum_of_files(std::move(files));
}

// Opens the folder and keeps `skill` alive for the whole walk, which reads through its descriptor.
std::expected<std::string, SkillManagementError> compute_skill_checksum(const std::filesystem::path& skill_folder) {
    auto skill = open_recorded_skill(skill_folder);
    if (!skill) return std::unexpected(skill.error());
    return compute_skill_checksum(skill->folder);
}

std::expected<void, SkillManagementError> verify_no_symlinks(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return io_failure(ec);
    if (std::filesystem::is_symlink(status)) return failure(ManagementKind::UnsafeEntry);
    // Only links are refused here: a FIFO or socket passes, whereas collect_below rejects it.
    if (!std::filesystem::is_directory(status)) return {};
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return io_failure(ec);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (auto nested = verify_no_symlinks(it->path()); !nested) return nested;
    }
    // A failed increment turns the iterator into the end iterator, so the loop just ends and the
    // error shows only here.
    if (ec) return io_failure(ec);
    return {};
}

std::expected<void, SkillManagementError> remove_skill_tree(const std::filesystem::path& path) {
    // The check covers the whole subtree, so a link it finds deep below stops the call before
    // anything is removed. Each recursive call repeats it for its own part.
    if (auto checked = verify_no_symlinks(path); !checked) return checked;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return io_failure(ec);
    if (std::filesystem::is_directory(status)) {
        // The children are collected first, so the iterator is finished before entries start to
        // disappear.
        std::vector<std::filesystem::path> children;
        std::filesystem::directory_iterator it(path, ec);
        if (ec) return io_failure(ec);
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) children.push_back(it->path());
        if (ec) return io_failure(ec);
        for (const auto& child : children) {
            if (auto removed = remove_skill_tree(child); !removed) return removed;
        }
        // rmdir takes only an empty folder, hence the children go first; an entry added since the
        // listing makes it fail. What was removed before a failure stays removed.
        if (::rmdir(path.c_str()) != 0) return last_io_failure();
        return {};
    }
    if (::unlink(path.c_str()) != 0) return last_io_failure();
    return {};
}

}  // namespace skills
