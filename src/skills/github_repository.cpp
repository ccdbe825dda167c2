/*
 * Reads skills from a repository's file tree over HTTP and keeps everything in memory. The
 * reference is resolved to a commit first, and the listing and each later download name that
 * commit, so a branch that moves meanwhile cannot mix two versions. Discovery parses each manifest
 * it finds, while a candidate fetch takes one folder, checks the listing before downloading and
 * checks the contents again afterwards. The cancellable forms wrap the timed forms, which wrap the
 * plain ones. Each wrapper runs the work on the calling thread and lets a watcher thread stop it
 * through a token.
 */
#include "skills/github_repository.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "json/json.hpp"
#include "skills/manifest.hpp"

template <>
struct json::Schema<skills::TreeEntry> {
    static constexpr std::string_view name = "TreeEntry";
    // GitHub gives a size for blobs but not for folders or submodules, hence the one optional
    // field.
    static constexpr auto fields = std::make_tuple(json::required("path", &skills::TreeEntry::path),
                                                      json::required("mode", &skills::TreeEntry::mode),
                                                      json::required("type", &skills::TreeEntry::type),
                                                      json::optional("size", &skills::TreeEntry::size));
};

template <>
struct json::Schema<skills::TreeResponse> {
    static constexpr std::string_view name = "TreeResponse";
    // The flag is required, so a response without it is refused instead of being taken for a
    // complete listing.
    static constexpr auto fields = std::make_tuple(json::required("tree", &skills::TreeResponse::tree),
                                                      json::required("truncated", &skills::TreeResponse::truncated));
};

namespace skills {

namespace {

using Kind = GitHubInstallErrorKind;

using failures::fail;

// Git lists a symbolic link with type "blob", so the mode is what tells it from a regular file.
constexpr std::string_view kSymlinkMode = "120000";

// Keeps the resolved commit beside its tree, so that downloads ask for the same commit the paths
// came from.
struct TreeListing {
    std::string commit_sha;
    TreeResponse tree;
};

std::expected<TreeListing, GitHubInstallError> list_tree(const GitHubClient& client, const GitHubSkillSource& source,
                                                         std::stop_token stop) {
    auto resolved = resolve_github_reference(client, source, stop);
    if (!resolved) return std::unexpected(resolved.error());
    // The recursive form returns entries at every depth with paths from the repository root, which
    // the prefix matching in fetch_skill_candidate relies on.
    auto response = client.get(client.api_base() + "/repos/" + source.owner + "/" + source.repository +
                                   "/git/trees/" + resolved->commit_sha + "?recursive=1",
                               stop);
    if (!response) return std::unexpected(response.error());
    auto body = read_limited_body(std::move(*response), kMaxTreeBytes);
    if (!body) return std::unexpected(body.error());
    auto tree = json::parse<TreeResponse>(*body);
    if (!tree) return fail(Kind::UnsafeResponse);
    // An incomplete listing could hide entries that the checks must see.
    if (tree->truncated) return fail(Kind::SizeLimit);
    return TreeListing{std::move(resolved->commit_sha), std::move(*tree)};
}

std::expected<std::string, GitHubInstallError> download_file(const GitHubClient& client,
                                                             const GitHubSkillSource& source,
                                                             const std::string& commit_sha, std::string_view path,
                                                             std::stop_token stop) {
    // The path comes from the listing and may hold characters a URL cannot carry as they are, so
    // it is encoded first.
    auto response = client.get(client.raw_base() + "/" + source.owner + "/" + source.repository + "/" + commit_sha +
                                   "/" + encode_path_segments(path),
                               std::move(stop));
    if (!response) return std::unexpected(response.error());
    // The limit applies to the body actually received, so it also holds for an entry whose listed
    // size is absent or wrong.
    return read_limited_body(std::move(*response), kMaxDownloadedFileBytes);
}

bool is_manifest_path(std::string_view path) {
    // The equality test must come first: past it, a path that ends with the name is longer than
    // it, so the index cannot wrap below zero. For "a/SKILL.md" the index is 10 - 8 - 1 = 1, the
    // slash; "MY_SKILL.md" has '_' at index 2 and is refused.
    return path == kManifestFileName || (path.ends_with(kManifestFileName) &&
                                         path[path.size() - kManifestFileName.size() - 1] == '/');
}

// A file of that name inside a skill would be taken for the install's own
// record and break the installed skill's integrity check for good.
bool names_provenance_file(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // Whole components are compared, so a name that merely contains the provenance name
        // passes. After a trailing slash, start equals the path's size, which substr accepts and
        // answers with an empty component.
        if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == kProvenanceFileName) {
            return true;
        }
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// Runs `work` on this thread with a stop token that also stops when `stop`
// does, or when `wait_for_event` (on a watcher thread) returns true first.
// Whichever ends first wins: nullopt means the event won and the work was
// abandoned; otherwise the work's own result.
template <class Result, class Work, class Wait>
std::optional<Result> race_against(std::stop_token stop, Work work, Wait wait_for_event) {
    std::stop_source work_stop;
    // If `stop` was already requested, the callback runs right here and the work starts with a
    // stopped token. This path leaves `winner` alone, so the caller gets the work's own result,
    // not nullopt.
    const std::stop_callback forward(stop, [&work_stop] { work_stop.request_stop(); });
    enum : int { kRunning, kWorkDone, kEventFirst };
    std::atomic<int> winner{kRunning};
    std::optional<Result> result;
    {
        // Leaving this block asks the watcher to stop and joins it. That has to happen before
        // `winner` is read for the answer and while the locals it refers to still exist, and it
        // means wait_for_event must return once its token is stopped.
        const std::jthread watcher([&](std::stop_token watcher_stop) {
            if (!wait_for_event(watcher_stop)) return;
            int running = kRunning;
            // Only one side can move `winner` away from kRunning. A watcher that comes second
            // changes nothing and does not stop the work.
            if (winner.compare_exchange_strong(running, kEventFirst)) work_stop.request_stop();
        });
        // Nothing interrupts the work by force: this call returns when the work does, so an
        // abandoned race ends as soon as the work heeds its token.
        result.emplace(work(work_stop.get_token()));
        int running = kRunning;
        // When the event has already won, this exchange fails and the result is dropped below,
        // even if the work completed.
        winner.compare_exchange_strong(running, kWorkDone);
    }
    if (winner.load() == kEventFirst) return std::nullopt;
    return result;
}

template <class T, class Operation>
std::expected<T, GitHubInstallError> with_deadline(const GitHubClient& client, const GitHubSkillSource& source,
                                                   std::stop_token stop, Operation operation) {
    // Taken before the work starts, so resolving, listing and all downloads share one time budget.
    // The steady clock keeps changes of the wall clock from moving it.
    const auto deadline = std::chrono::steady_clock::now() + client.limits().operation_deadline;
    auto result = race_against<std::expected<T, GitHubInstallError>>(
        std::move(stop), [&](std::stop_token work_stop) { return operation(client, source, work_stop); },
        [deadline](std::stop_token watcher_stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // The predicate is always false, so a spurious wakeup goes back to waiting; only the
            // deadline or the watcher's stop ends the wait.
            never.wait_until(lock, watcher_stop, deadline, [] { return false; });
            // A stop request means the work finished first; without one the deadline passed, and
            // true claims the race.
            return !watcher_stop.stop_requested();
        });
    if (!result) return fail(Kind::TimedOut);
    return std::move(*result);
}

template <class T, class TimedOperation>
std::expected<T, GitHubInstallError> or_cancel(SkillOperationState& operation, const GitHubClient& client,
                                               const GitHubSkillSource& source, std::stop_token stop,
                                               TimedOperation timed) {
    // Refuses before a thread is started or a request is sent when cancellation came earlier.
    if (is_cancel_requested(operation)) return fail(Kind::Cancelled);
    auto result = race_against<std::expected<T, GitHubInstallError>>(
        stop, [&](std::stop_token work_stop) { return timed(client, source, work_stop); },
        [&operation](std::stop_token watcher_stop) { return wait_for_cancellation_request(operation, watcher_stop); });
    // Two cases become Cancelled: the cancellation won the race, or `stop` was requested and the
    // work failed, since that error may be just the effect of being abandoned. A success that
    // arrives despite `stop` is kept, and TimedOut from the inner race passes through unchanged.
    if (!result || (!*result && stop.stop_requested())) return fail(Kind::Cancelled);
    return std::move(*result);
}

}  // namespace

json::Value discovery_result_value(const SkillDiscoveryResult& result) {
    json::Array skills;
    skills.reserve(result.skills.size());
    for (const DiscoveredSkill& skill : result.skills) {
        skills.emplace_back(
            json::Object{{"description", skill.description}, {"name", skill.name}, {"path", skill.path}});
    }
    return json::Object{{"commit_sha", result.commit_sha}, {"skills", std::move(skills)}};
}

json::Value candidate_value(const GitHubSkillCandidate& candidate) {
    return json::Object{
        {"checksum_sha256", candidate.checksum_sha256}, {"commit_sha", candidate.commit_sha},
        {"description", candidate.description},         {"file_count", candidate.file_count},
        {"manifest_name", candidate.manifest_name},     {"total_bytes", candidate.total_bytes},
    };
}

// Searches the whole tree: source.path does not narrow it here. A failed download or an invalid
// manifest path ends the discovery, while a manifest that cannot be used is left out.
std::expected<SkillDiscoveryResult, GitHubInstallError> discover_repository_skills(const GitHubClient& client,
                                                                                   const GitHubSkillSource& source,
                                                                                   std::stop_token stop) {
    auto listing = list_tree(client, source, stop);
    if (!listing) return std::unexpected(listing.error());

    // The pointers refer into `listing`, whose tree must stay unmodified until the loop below is
    // done.
    std::vector<const TreeEntry*> manifests;
    for (const TreeEntry& entry : listing->tree.tree) {
        if (is_manifest_path(entry.path)) manifests.push_back(&entry);
    }
    std::sort(manifests.begin(), manifests.end(), [](const TreeEntry* a, const TreeEntry* b) { return a->path < b->path; });
    // Counted before folders, links and oversized files are skipped, so those use up the limit
    // too. It bounds the downloads, which run one after another.
    if (manifests.size() > kMaxDiscoveredManifests) return fail(Kind::SizeLimit);

    SkillDiscoveryResult result{.commit_sha = listing->commit_sha, .skills = {}};
    for (const TreeEntry* entry : manifests) {
        if (auto valid = validate_skill_path(entry->path); !valid) return std::unexpected(valid.error());
        // An entry without a size gets through and is held to the same limit while its body is
        // read.
        if (entry->type != "blob" || entry->mode == kSymlinkMode ||
            (entry->size && *entry->size > kMaxDownloadedFileBytes)) {
            continue;
        }
        auto text = download_file(client, source, listing->commit_sha, entry->path, stop);
        if (!text) return std::unexpected(text.error());
        auto manifest = parse_skill_manifest_text(*text);
        // Text that does not parse drops this skill alone, so one broken manifest does not hide
        // the others.
        if (!manifest) continue;
        // For "skills/demo/SKILL.md" the last slash is at 11, giving "skills/demo"; a manifest at
        // the root has no slash and gives "".
        const std::size_t slash = entry->path.rfind('/');
        result.skills.push_back(DiscoveredSkill{
            .path = slash == std::string::npos ? std::string() : entry->path.substr(0, slash),
            .name = std::move(manifest->name),
            .description = std::move(manifest->description),
        });
    }
    // Reached both when the tree has no manifest and when each one was skipped.
    if (result.skills.empty()) return fail(Kind::MissingSkillMd);
    return result;
}

std::expected<GitHubSkillCandidate, GitHubInstallError> fetch_skill_candidate(const GitHubClient& client,
                                                                              const GitHubSkillSource& source,
                                                                              std::stop_token stop) {
    auto listing = list_tree(client, source, stop);
    if (!listing) return std::unexpected(listing.error());

    // The added slash keeps "skills/a" from matching "skills/ab/SKILL.md". An empty source path
    // gives an empty prefix and takes the whole repository.
    const std::string prefix = source.path.empty() ? std::string() : source.path + "/";
    std::vector<std::string> kept;
    std::uint64_t declared_bytes = 0;
    for (const TreeEntry& entry : listing->tree.tree) {
        // Skips the folder's own entry. If the path names a file instead, nothing lies under it
        // and the fetch ends in MissingSkillMd.
        if (entry.path == source.path) continue;
        if (!entry.path.starts_with(prefix) || entry.path.size() == prefix.size()) continue;
        if (auto valid = validate_skill_path(entry.path); !valid) return std::unexpected(valid.error());
        // Looks at the part below the skill folder, so the folders leading to it may bear any
        // name. It stands before the skip of "tree" entries so that a folder with the reserved
        // name is refused too.
        if (names_provenance_file(std::string_view(entry.path).substr(prefix.size()))) return fail(Kind::UnsafeEntry);
        // Type "commit" is a submodule. Either kind refuses the whole candidate, where discovery
        // would pass over a linked manifest.
        if (entry.type == "commit" || entry.mode == kSymlinkMode) return fail(Kind::UnsafeEntry);
        // Folders need no record of their own, as the paths of the kept files imply them.
        if (entry.type == "tree") continue;
        if (entry.type != "blob") return fail(Kind::UnsafeEntry);
        if (entry.size && *entry.size > kMaxDownloadedFileBytes) return fail(Kind::SizeLimit);
        // A missing size counts as 0, so this sum can fall short of the real one; the total of
        // received bytes is checked again during the downloads.
        declared_bytes += entry.size.value_or(0);
        kept.push_back(entry.path);
    }
    // binary_search below needs this order, and the candidate's files inherit it: removing the
    // same prefix from each path does not change how they sort.
    std::sort(kept.begin(), kept.end());
    if (kept.size() > kMaxCandidateFiles) return fail(Kind::SizeLimit);
    // The manifest must sit directly in the chosen folder; one in a subfolder does not count.
    if (!std::binary_search(kept.begin(), kept.end(), prefix + std::string(kManifestFileName))) {
        return fail(Kind::MissingSkillMd);
    }
    // What the listing already tells is refused before the first download.
    if (declared_bytes > kMaxCandidateBytes) return fail(Kind::SizeLimit);

    std::vector<SkillFile> files;
    files.reserve(kept.size());
    std::uint64_t total = 0;
    for (const std::string& path : kept) {
        auto contents = download_file(client, source, listing->commit_sha, path, stop);
        if (!contents) return std::unexpected(contents.error());
        total += contents->size();
        // Checked after each file, so memory use exceeds the limit by at most one file before the
        // fetch gives up.
        if (total > kMaxCandidateBytes) return fail(Kind::SizeLimit);
        // Paths become relative to the skill folder: with the 12-character prefix "skills/demo/",
        // "skills/demo/SKILL.md" is stored as "SKILL.md".
        files.push_back(SkillFile{.path = path.substr(prefix.size()), .contents = std::move(*contents)});
    }
    // The listing checks saw full repository paths; this one sees the relative paths and the real
    // contents. It also guarantees the manifest that the search below dereferences without testing
    // for the end.
    if (auto valid = validate_candidate_files(files); !valid) return std::unexpected(valid.error());

    const auto manifest_file = std::find_if(files.begin(), files.end(),
                                            [](const SkillFile& file) { return file.path == kManifestFileName; });
    auto manifest = parse_skill_manifest_text(manifest_file->contents);
    if (!manifest) return std::unexpected(GitHubInstallError{.kind = Kind::InvalidSkill, .detail = manifest.error()});

    // Initializers run in the order written, so the count and the checksum are taken from `files`
    // before the last one moves it away. Keep `files` last.
    GitHubSkillCandidate candidate{
        .manifest_name = std::move(manifest->name),
        .description = std::move(manifest->description),
        .commit_sha = std::move(listing->commit_sha),
        .file_count = files.size(),
        .total_bytes = total,
        .checksum_sha256 = compute_candidate_checksum(files),
        .files = std::move(files),
    };
    return candidate;
}

std::expected<SkillDiscoveryResult, GitHubInstallError> discover_repository_skills_with_timeout(
    const GitHubClient& client, const GitHubSkillSource& source, std::stop_token stop) {
    return with_deadline<SkillDiscoveryResult>(client, source, std::move(stop), discover_repository_skills);
}

std::expected<GitHubSkillCandidate, GitHubInstallError> fetch_skill_candidate_with_timeout(
    const GitHubClient& client, const GitHubSkillSource& source, std::stop_token stop) {
    return with_deadline<GitHubSkillCandidate>(client, source, std::move(stop), fetch_skill_candidate);
}

std::expected<SkillDiscoveryResult, GitHubInstallError> discover_repository_skills_or_cancel(
    SkillOperationState& operation, const GitHubClient& client, const GitHubSkillSource& source,
    std::stop_token stop) {
    // The deadline race runs inside the cancellation race, so two watcher threads live during the
    // work, and a stop from the outer race reaches the requests through the inner one.
    return or_cancel<SkillDiscoveryResult>(operation, client, source, std::move(stop),
                                           discover_repository_skills_with_timeout);
}

std::expected<GitHubSkillCandidate, GitHubInstallError> fetch_skill_candidate_or_cancel(
    SkillOperationState& operation, const GitHubClient& client, const GitHubSkillSource& source,
    std::stop_token stop) {
    return or_cancel<GitHubSkillCandidate>(operation, client, source, std::move(stop),
                                           fetch_skill_candidate_with_timeout);
}

std::expected<void, GitHubInstallError> validate_candidate_files(const std::vector<SkillFile>& files) {
    // The views point into `files`, which outlives the set, so no path is copied.
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    bool has_manifest = false;
    for (const SkillFile& file : files) {
        if (auto valid = validate_skill_path(file.path); !valid) return std::unexpected(valid.error());
        // insert reports false for a path already seen, which makes a duplicate an UnsafeEntry.
        // The comparison is by exact bytes, so names that differ in case count as different.
        if (names_provenance_file(file.path) || !seen.insert(file.path).second) return fail(Kind::UnsafeEntry);
        if (file.contents.size() > kMaxDownloadedFileBytes) return fail(Kind::SizeLimit);
        has_manifest = has_manifest || file.path == kManifestFileName;
        total += file.contents.size();
    }
    // An empty list ends here as well. The total is judged afterwards, and a candidate of exactly
    // the maximum size passes.
    if (!has_manifest) return fail(Kind::MissingSkillMd);
    if (total > kMaxCandidateBytes) return fail(Kind::SizeLimit);
    return {};
}

std::string compute_candidate_checksum(const std::vector<SkillFile>& files) { return checksum_of_files(files); }

}  // namespace skills
