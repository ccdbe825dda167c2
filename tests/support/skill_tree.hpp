#pragma once
// Builds skill folders on disk for tests and benchmarks.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace test_support {

inline std::string skill_markdown(std::string_view name, std::string_view description = "Does a thing.",
                                  std::string_view body = "Follow these steps.\n") {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
           std::string(body);
}

// root/name/SKILL.md with the given text; returns the skill folder.
inline std::filesystem::path write_skill_file(const std::filesystem::path& root, std::string_view name,
                                              std::string_view markdown) {
    const std::filesystem::path folder = root / std::string(name);
    std::filesystem::create_directories(folder);
    write_bytes(folder / "SKILL.md", markdown);
    return folder;
}

inline std::filesystem::path write_skill(const std::filesystem::path& root, std::string_view name,
                                         std::string_view description = "Does a thing.") {
    return write_skill_file(root, name, skill_markdown(name, description));
}

// A file below a skill folder, with its folders.
inline void write_skill_resource(const std::filesystem::path& folder, std::string_view relative,
                                 std::string_view bytes) {
    const std::filesystem::path path = folder / std::string(relative);
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, bytes);
}

}  // namespace test_support
