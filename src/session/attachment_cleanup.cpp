#include "session/attachment_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/ascii.hpp"
#include "platform/io_error.hpp"
#include "platform/open_file.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "session/event_scan.hpp"
#include "session/paths.hpp"
#include "session/store.hpp"

namespace session {

namespace fs = std::filesystem;
using detail::io_failure;

namespace {

constexpr std::string_view kAttachmentsFolderName = "attachments";
constexpr std::string_view kUploadSuffix = ".uploading";
constexpr std::size_t kUuidLength = 36;

// The only extensions the attachments subsystem stores under; lower case
// only, so "PDF" or "Jpg" never qualify.
constexpr std::array<std::string_view, 22> kManagedExtensions{
    "md",  "rs",  "py",  "js",  "ts",   "txt",  "tsx",  "jsx",  "yml",  "xml",  "css",
    "log", "csv", "pdf", "png", "jpg",  "json", "yaml", "toml", "html", "jpeg", "webp",
};

bool is_uuid(std::string_view text) {
    if (text.size() != kUuidLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? text[i] != '-' : !platform::is_ascii_hex_digit(text[i])) return false;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Wall-clock time minus a modification time; zero for a time in the future.
// The difference is taken in unsigned arithmetic, which is exact for any
// non-negative difference of two time_t values.
AttachmentAge age_between(const timespec& now, const timespec& modified) {
    const bool in_future =
        modified.tv_sec > now.tv_sec || (modified.tv_sec == now.tv_sec && modified.tv_nsec > now.tv_nsec);
    if (in_future) return {};
    std::uint64_t seconds = static_cast<std::uint64_t>(now.tv_sec) - static_cast<std::uint64_t>(modified.tv_sec);
    long nanoseconds = now.tv_nsec - modified.tv_nsec;
    if (nanoseconds < 0) {
        nanoseconds += 1'000'000'000L;
        --seconds;  // cannot wrap: seconds > 0 whenever the nanoseconds borrow
    }
    return {seconds, static_cast<std::uint32_t>(nanoseconds)};
}

// Removes `name` from the open folder, never following a link: a symbolic
// link put in the file's place meanwhile is itself removed, not its target.
std::expected<void, SessionStoreError> remove_entry(int folder_fd, const char* name) {
    if (::unlinkat(folder_fd, name, 0) != 0) return io_failure(errno);
    return {};
}

}  // namespace

bool is_managed_attachment_file_name(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot != kUuidLength || !is_uuid(name.substr(0, dot))) return false;
    const std::string_view extension = name.substr(dot + 1);
    for (const std::string_view known : kManagedExtensions) {
        if (extension == known) return true;
    }
    return false;
}

bool is_temporary_upload_file_name(std::string_view name) {
    if (name.size() != 1 + kUuidLength + kUploadSuffix.size()) return false;
    return name.front() == '.' && is_uuid(name.substr(1, kUuidLength)) && name.ends_with(kUploadSuffix);
}

void collect_attachment_file_references(const json::Value& value, ReferencedAttachments& into) {
    if (const json::Array* array = value.if_array()) {
        for (const json::Value& element : *array) collect_attachment_file_references(element, into);
        return;
    }
    const json::Object* object = value.if_object();
    if (object == nullptr) return;
    if (const json::Value* reference = object->find(kAttachmentReferenceKey)) add_attachment_file_reference(*reference, into);
    for (const auto& [key, member] : *object) collect_attachment_file_references(member, into);
}

void add_attachment_file_reference(const json::Value& reference, ReferencedAttachments& into) {
    if (const std::string* name = reference.if_string(); name != nullptr && is_managed_attachment_file_name(*name)) {
        into.insert(*name);
    }
}

namespace {

bool scan_references_strictly(json::TextReader& reader, ReferencedAttachments& into) {
    // Containers are entered as the value reader enters them, and every
    // other value is left to its skipping, so each fault is the one, at the
    // place, that reading the value would report.
    const int first = reader.peek_nonws();
    bool has = false;
    if (first == '[') {
        if (!reader.enter()) return false;
        for (bool start = true;; start = false) {
            if (!reader.seq_next(has, start)) return false;
            if (!has) return true;
            if (!scan_references_strictly(reader, into)) return false;
        }
    }
    if (first != '{') return reader.skip_value();
    if (!reader.enter()) return false;
    // A generic object keeps the last of a repeated key: so does this.
    std::optional<std::string> reference;
    std::string_view key;
    for (bool start = true;; start = false) {
        if (!reader.map_next(has, start, key)) return false;
        if (!has) break;
        const bool names_a_file = key == kAttachmentReferenceKey;
        if (!reader.colon()) return false;
        if (names_a_file) {
            reference.reset();
            if (reader.peek_nonws() == '"') {
                if (!reader.parse_string(reference.emplace())) return false;
                continue;
            }
        }
        if (!scan_references_strictly(reader, into)) return false;
    }
    if (reference && is_managed_attachment_file_name(*reference)) into.insert(std::move(*reference));
    return true;
}

}  // namespace

bool scan_attachment_file_references(json::TextReader& reader, ReferencedAttachments& into) {
    // Most values name no file at all: a skim that meets no such key, and
    // no fault, settles them without the walk.
    return reader.skim_value(kAttachmentReferenceKey) || scan_references_strictly(reader, into);
}

std::expected<ReferencedAttachments, SessionStoreError> gather_attachment_references(
    const SessionStore& store, const std::set<std::string, std::less<>>& already_read) {
    ReferencedAttachments referenced;
    // No sessions folder: nothing can refer to anything. Any other failure
    // to list it leaves the picture unknown.
    auto folders = session_folder_names(store.root());
    if (!folders) return io_failure(folders.error());
    for (const std::string& session_id : *folders) {
        if (already_read.contains(session_id)) continue;
        // Read strictly, line by line, for the names alone.
        EventScanner scanner([](std::string_view) { return false; });
        StrictReading query;
        query.reading.read = [&](const JournalLine& line) -> std::expected<RecordIdentity, json::Error> {
            return scanner.read(line.text, &referenced);
        };
        auto read = store.read_journal_strict(session_id, query);
        if (!read) {
            if (read.error().kind == SessionStoreErrorKind::NotFound) continue;  // no journal: no references
            return std::unexpected(std::move(read.error()));
        }
    }
    return referenced;
}

std::expected<std::size_t, SessionStoreError> prune_orphaned_attachments(const fs::path& storage_root,
                                                                         const ReferencedAttachments& referenced,
                                                                         AttachmentAge minimum_age) {
    const fs::path folder = storage_root / kAttachmentsFolderName;
    struct stat folder_status {};
    if (::lstat(folder.c_str(), &folder_status) != 0) {
        if (errno == ENOENT) return 0;
        return io_failure(errno);
    }
    if (!S_ISDIR(folder_status.st_mode)) return 0;

    // Opened without following a link, and every later call is relative to
    // this descriptor: should the folder be swapped for a link after the
    // check above, the open fails instead of walking somewhere else.
    platform::UniqueFd folder_fd = platform::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder_fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return 0;
        return io_failure(errno);
    }

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);

    DirHandle listing(::fdopendir(folder_fd.get()));
    if (!listing) return io_failure(errno);
    const int dir_fd = folder_fd.release();  // now owned by the listing

    std::size_t removed = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return io_failure(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;

        struct stat entry_status {};
        if (::fstatat(dir_fd, entry->d_name, &entry_status, AT_SYMLINK_NOFOLLOW) != 0) return io_failure(errno);
        if (!S_ISREG(entry_status.st_mode)) continue;  // folders, links, devices stay
        const AttachmentAge age = age_between(now, entry_status.st_mtim);

        // Names are compared as bytes: every pattern is ASCII, so a name that
        // is not UTF-8 matches nothing, just as its repaired text would not.
        bool remove = false;
        if (is_temporary_upload_file_name(name)) {
            remove = age.seconds >= kStaleUploadSeconds;
        } else if (!referenced.contains(name)) {
            remove = is_managed_attachment_file_name(name) && age >= minimum_age;
        }
        if (!remove) continue;
        VEZ_TRY(remove_entry(dir_fd, entry->d_name));
        ++removed;
    }
    return removed;
}

std::expected<std::size_t, SessionStoreError> clean_up_managed_attachments(const SessionStore& store,
                                                                           AttachmentAge minimum_age) {
    auto referenced = VEZ_TRY(gather_attachment_references(store));
    return prune_orphaned_attachments(store.root(), referenced, minimum_age);
}

}  // namespace session
