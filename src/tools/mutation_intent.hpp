#pragma once
// What a call of a tool that changes the workspace leaves in the session
// journal before its first change: the tool's own records of the call (its
// telemetry) are written by another thread and may come after the change, so
// a kill in between would leave no trace of it. With the intent on disk
// first, a later run of the agent knows that the call may have acted; a call
// its checks refused records none, and a later run knows it did not.

#include <expected>
#include <string>
#include <string_view>

namespace tools {

class MutationIntentJournal {
public:
    virtual ~MutationIntentJournal() = default;
    // Records that the call is about to change the workspace; an error text
    // when it could not be recorded, and then the call may change nothing.
    virtual std::expected<void, std::string> intend(std::string_view call_id, std::string_view tool_name) = 0;
};

}  // namespace tools
