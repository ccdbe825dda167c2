#pragma once
// What a started program may read: only what a Landlock read ruleset
// (landlock.hpp) allows, or whatever this process may read. There is no
// default: every start says which, so a program meant to run confined
// cannot run unconfined because a caller left its rules out.

#include "platform/unique_fd.hpp"

namespace platform {

class ReadConfinement {
public:
    // Restricted with the ruleset `ruleset` holds. The descriptor is
    // borrowed: its holder keeps it open until the program has started. An
    // empty one (a kernel that offers no Landlock) restricts nothing.
    static ReadConfinement by_ruleset(const UniqueFd& ruleset) { return ReadConfinement(ruleset.get()); }
    // A temporary would be closed before the program starts.
    static ReadConfinement by_ruleset(UniqueFd&&) = delete;

    // Not restricted at all.
    static ReadConfinement unconfined() { return ReadConfinement(-1); }

    // The ruleset's descriptor, or -1 when there is none.
    [[nodiscard]] int ruleset() const { return ruleset_; }

private:
    explicit ReadConfinement(int ruleset) : ruleset_(ruleset) {}
    int ruleset_;
};

}  // namespace platform
