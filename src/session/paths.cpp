#include "session/paths.hpp"

#include <string>
#include <system_error>

namespace session {

bool is_safe_session_id(std::string_view session_id) {
    if (session_id.empty() || session_id == "." || session_id == "..") return false;
    return session_id.find('/') == std::string_view::npos && session_id.find('\0') == std::string_view::npos;
}

std::filesystem::path sessions_folder(const std::filesystem::path& root) { return root / kSessionsFolderName; }

std::optional<std::filesystem::path> session_path(const std::filesystem::path& root, std::string_view session_id,
                                                  SessionFile file) {
    if (!is_safe_session_id(session_id)) return std::nullopt;
    // Joined as text and made a path once: every append asks for its
    // journal's path, and each join of paths takes its operands apart anew.
    std::string text = root.native();
    const auto join = [&text](std::string_view name) {
        if (!text.empty() && text.back() != '/') text += '/';
        text += name;
    };
    join(kSessionsFolderName);
    join(session_id);
    switch (file) {
        case SessionFile::Folder: break;
        case SessionFile::Journal: join(kJournalFileName); break;
        case SessionFile::Metadata: join(kMetadataFileName); break;
    }
    return std::filesystem::path(std::move(text));
}

bool is_real_folder(const std::filesystem::directory_entry& entry, std::error_code& ec) {
    ec.clear();
    // A link never counts. Past that test the entry is no link, so its
    // status (when the listing gave no type) is its own.
    if (entry.is_symlink(ec) || ec) return false;
    return entry.is_directory(ec);
}

std::expected<std::vector<std::string>, int> session_folder_names(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // Follows a link at "sessions", as the store does for every session.
    fs::directory_iterator it(sessions_folder(root), ec);
    if (ec == std::errc::no_such_file_or_directory) return names;
    if (ec) return std::unexpected(ec.value());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec.value());
        const bool folder = is_real_folder(*it, ec);
        if (ec) return std::unexpected(ec.value());
        if (folder) names.push_back(it->path().filename().native());
    }
    if (ec) return std::unexpected(ec.value());
    return names;
}

}  // namespace session
