#pragma once
// A turn's calls of tools that may change the workspace record their intent
// in the turn's session journal, from the call's own thread, before the
// tool's first change. The append is synced: edits are not synced to disk themselves, and
// a crash of the machine may keep a change whose unsynced intent was lost,
// after which the turn would look as if it had changed nothing.

#include <memory>
#include <string>

#include "session/store.hpp"
#include "tools/mutation_intent.hpp"

namespace server {

class JournaledMutationIntents final : public tools::MutationIntentJournal {
public:
    JournaledMutationIntents(std::shared_ptr<session::SessionStore> store, std::string session_id,
                             std::string turn_id);

    std::expected<void, std::string> intend(std::string_view call_id, std::string_view tool_name) override;

private:
    std::shared_ptr<session::SessionStore> store_;
    std::string session_id_;
    std::string turn_id_;
};

}  // namespace server
