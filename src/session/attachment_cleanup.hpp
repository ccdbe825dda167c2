#pragma once
// Removal of managed attachment files that no session refers to any longer,
// and of upload files that were left behind half-written.
//
// Turns refer to managed files (in "<storage root>/attachments") by the
// `file_reference` members that their journals keep. Nothing removes a file
// when its turn ends, so `initialize` sweeps the folder once: a managed file
// goes when no journal names it and it is old enough; a ".uploading" file goes
// once it is a day old.
//
// Safety rules this code keeps, because a wrong removal loses user data:
// - references come from the journal of every folder under "sessions", not
//   only from the sessions that list: a session whose metadata is damaged is
//   still on disk and may be repaired, so its files stay;
// - when any journal cannot be read, the picture of what is referenced is
//   incomplete and nothing is removed at all;
// - only regular files directly inside the attachments folder are removed;
//   the folder is opened without following a symbolic link and every removal
//   is made relative to that open folder, so a link (or a folder swapped for
//   one meanwhile) can never lead a removal elsewhere.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "session/store.hpp"

namespace session {

// The managed file names some journal mentions. Ordered, so lookups by
// std::string_view need no copy.
using ReferencedAttachments = std::set<std::string, std::less<>>;

// How old a file is: wall-clock time now minus its modification time.
struct AttachmentAge {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 1,000,000,000

    friend auto operator<=>(const AttachmentAge&, const AttachmentAge&) = default;
};

// A managed file younger than this is kept even when nothing refers to it:
// 180 days.
inline constexpr AttachmentAge kManagedAttachmentMinimumAge{15'552'000, 0};

// An upload file is abandoned once it is this old: one day.
inline constexpr std::uint64_t kStaleUploadSeconds = 86'400;

// A uuid in the canonical 8-4-4-4-12 form (hex digits of either case), one
// dot, and one of the known lower-case extensions ("pdf", "png", "json", ...).
[[nodiscard]] bool is_managed_attachment_file_name(std::string_view name);

// A dot, a uuid as above, and ".uploading": 47 characters in all.
[[nodiscard]] bool is_temporary_upload_file_name(std::string_view name);

// The key of the member that names a managed attachment file.
inline constexpr std::string_view kAttachmentReferenceKey = "file_reference";

// Adds to `into` every managed file name held by a string member
// `file_reference` of any object at any depth of `value`.
void collect_attachment_file_references(const json::Value& value, ReferencedAttachments& into);
// Adds the value of one `file_reference` member when it names a managed file.
void add_attachment_file_reference(const json::Value& reference, ReferencedAttachments& into);

// The same, straight from the JSON text of a value, which the reader skips:
// adds what collect_attachment_file_references would find in the value that
// json::TextReader::parse_value would build, and fails where and as it
// would. No generic value is built.
bool scan_attachment_file_references(json::TextReader& reader, ReferencedAttachments& into);

// Reads the journal of every session folder under "<root>/sessions" (listed
// or not, whatever its metadata holds) strictly and collects the references
// of all their events. A folder without a journal refers to nothing. Any
// journal that cannot be read, or a sessions folder that cannot be listed,
// is an error: the caller must then remove nothing. Sessions named in
// `already_read` are passed over: a caller that has read those journals
// already adds their references itself.
[[nodiscard]] std::expected<ReferencedAttachments, SessionStoreError> gather_attachment_references(
    const SessionStore& store, const std::set<std::string, std::less<>>& already_read = {});

// Removes, from "<root>/attachments", every upload file at least a day old
// and every unreferenced managed file at least `minimum_age` old; returns how
// many files went. A missing attachments folder, or one that is a symbolic
// link, removes nothing. The first I/O error stops the walk (files already
// removed stay removed) and is returned as SessionStoreError Io.
[[nodiscard]] std::expected<std::size_t, SessionStoreError> prune_orphaned_attachments(
    const std::filesystem::path& storage_root, const ReferencedAttachments& referenced, AttachmentAge minimum_age);

// The sweep `initialize` runs: gathers the references, then prunes with the
// given minimum age. When the references cannot be gathered, nothing is
// removed and that error is returned. The caller logs a failure and goes on.
[[nodiscard]] std::expected<std::size_t, SessionStoreError> clean_up_managed_attachments(
    const SessionStore& store, AttachmentAge minimum_age = kManagedAttachmentMinimumAge);

}  // namespace session
