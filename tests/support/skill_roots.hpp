#pragma once
// A home folder and a workspace with their skill roots, inside one
// temporary folder.

#include <filesystem>
#include <string>
#include <vector>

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

    // A folder on the way to a workspace skill that a racing swapper can
    // exchange with a link to its counterpart in a copy of ".agents" kept
    // elsewhere.
    struct SwapPoint {
        const char* label;
        std::filesystem::path folder;
        std::filesystem::path outside;
    };
    // The skill's own folder, and the ".agents" folder above the skills root.
    [[nodiscard]] std::vector<SwapPoint> swap_points(const std::string& skill,
                                                     const std::filesystem::path& outside_agents) const {
        return {{"skill_folder_swapped", workspace_root() / skill, outside_agents / "skills" / skill},
                {"skills_root_parent_swapped", workspace / ".agents", outside_agents}};
    }
};

}  // namespace test_support
