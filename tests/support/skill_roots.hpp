#pragma once
// A home folder and a workspace with their skill roots, inside one
// temporary folder.

#include <filesystem>

#include "skills/identity.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct SkillRootsFixture {
    TempDir tmp{"vez-skills"};
    std::filesystem::path home = tmp.path() / "home";
    std::filesystem::path workspace = tmp.path() / "ws";
    skills::SkillRoots roots{.global = home / ".moradel-zaver" / "skills",
                             .workspace = workspace / ".agents" / "skills"};

    SkillRootsFixture() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(workspace);
    }
    [[nodiscard]] const std::filesystem::path& global_root() const { return roots.global; }
    [[nodiscard]] const std::filesystem::path& workspace_root() const { return *roots.workspace; }
};

}  // namespace test_support
