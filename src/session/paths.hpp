#pragma once
// The one place where a session id becomes a filesystem path. Ids arrive
// from the front end; one that is not a single plain folder name ("..",
// "a/b", "") would otherwise let a request reach outside the sessions
// folder (a delete of ".." would remove the whole storage root).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session {

enum class SessionFile {
    Folder,    // <root>/sessions/<id>
    Journal,   // <root>/sessions/<id>/events.jsonl
    Metadata,  // <root>/sessions/<id>/metadata.json
};

inline constexpr std::string_view kSessionsFolderName = "sessions";
inline constexpr std::string_view kJournalFileName = "events.jsonl";
inline constexpr std::string_view kMetadataFileName = "metadata.json";

// Whether the id can name a folder inside the sessions folder: not empty,
// not "." or "..", and free of "/" and NUL.
bool is_safe_session_id(std::string_view session_id);

// "<root>/sessions".
std::filesystem::path sessions_folder(const std::filesystem::path& root);

// The path of one of the session's files, or nothing when the id is not safe.
std::optional<std::filesystem::path> session_path(const std::filesystem::path& root, std::string_view session_id,
                                                  SessionFile file);

// The names of the real folders (links and files left out) in
// "<root>/sessions", as the folder lists them: every session on disk, also
// one whose metadata is damaged. Raw names, not UTF-8-repaired ones, which
// would name no folder. None when the sessions folder is missing; the errno
// of a failure to list it.
std::expected<std::vector<std::string>, int> session_folder_names(const std::filesystem::path& root);

// Whether a listed entry is a folder itself, not a link to one. The type the
// folder's listing gave is taken when it gave one, so a root of thousands of
// sessions is not looked up entry by entry; only a file system that gives
// no type is asked for the entry's own status.
bool is_real_folder(const std::filesystem::directory_entry& entry, std::error_code& ec);

}  // namespace session
