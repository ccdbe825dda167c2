#pragma once
// A file as the edit engine reaches it: beneath the workspace root's
// descriptor, by a path relative to it. The resolved path only names the
// file (for messages and to notice one file named twice); nothing is
// opened by it.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/beneath.hpp"

namespace editing {

struct FileTarget {
    std::shared_ptr<const platform::BeneathRoot> root;
    std::string relative;
    std::filesystem::path resolved;
};

}  // namespace editing
