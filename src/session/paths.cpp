#include "session/paths.hpp"

namespace session {

bool is_safe_session_id(std::string_view session_id) {
    if (session_id.empty() || session_id == "." || session_id == "..") return false;
    return session_id.find('/') == std::string_view::npos && session_id.find('\0') == std::string_view::npos;
}

std::filesystem::path sessions_folder(const std::filesystem::path& root) { return root / kSessionsFolderName; }

std::optional<std::filesystem::path> session_path(const std::filesystem::path& root, std::string_view session_id,
                                                  SessionFile file) {
    if (!is_safe_session_id(session_id)) return std::nullopt;
    std::filesystem::path folder = sessions_folder(root) / session_id;
    switch (file) {
        case SessionFile::Folder: return folder;
        case SessionFile::Journal: return folder / kJournalFileName;
        case SessionFile::Metadata: return folder / kMetadataFileName;
    }
    return std::nullopt;
}

}  // namespace session
