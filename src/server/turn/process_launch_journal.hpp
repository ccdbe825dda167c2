#pragma once
// A turn's supervised commands record their launches in the turn's session
// journal, written from the tool's own thread before it goes on, so the
// intent is on disk before the process exists and the identity before it
// runs anything. Every intent written here says so ("gated": true): without
// an identity after it, its command never ran. Appends are written but not
// synced: a kill of this process loses nothing written, and a crash of the
// machine changes the boot, which alone proves that nothing of the launch
// still runs.

#include <atomic>
#include <memory>
#include <string>

#include "session/store.hpp"
#include "tools/process_launch.hpp"

namespace server {

class JournaledProcessLaunches final : public tools::ProcessLaunchJournal {
public:
    JournaledProcessLaunches(std::shared_ptr<session::SessionStore> store, std::string session_id,
                             std::string turn_id);

    std::expected<std::string, std::string> intend(const tools::ProcessLaunchIntent& intent) override;
    std::expected<void, std::string> launched(std::string_view launch_id,
                                              const tools::ProcessIdentity& identity) override;
    void ended(std::string_view launch_id) override;

private:
    std::expected<void, std::string> append_or_warn(std::string_view kind, json::Object payload);

    std::shared_ptr<session::SessionStore> store_;
    std::string session_id_;
    std::string turn_id_;
};

}  // namespace server
