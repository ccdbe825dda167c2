/*
 * Records a command's launch as separate journal events under one launch id: the intent, then the
 * process identity, then the end. `intend` makes the id and returns it, and the caller passes it
 * back to `launched` and `ended`. The object keeps no list of launches, so the id is what ties the
 * events together.
 */
#include "server/turn/process_launch_journal.hpp"

#include <utility>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "server/test_seams.hpp"
#include "session/event_kinds.hpp"

namespace server {

namespace ev = session::launch_event;

namespace {

// Unique within this process; the journal keys launches by turn as well.
std::string next_launch_id() {
    // Relaxed order is enough, since the atomic add alone gives distinct numbers and no other data
    // depends on it. Two launches in millisecond 1000 get "launch-1000-0" and "launch-1000-1".
    static std::atomic<std::uint64_t> counter{0};
    return "launch-" + std::to_string(platform::unix_millis_now()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

JournaledProcessLaunches::JournaledProcessLaunches(std::shared_ptr<session::SessionStore> store,
                                                   std::string session_id, std::string turn_id)
    : store_(std::move(store)), session_id_(std::move(session_id)), turn_id_(std::move(turn_id)) {}

std::expected<std::string, std::string> JournaledProcessLaunches::intend(const tools::ProcessLaunchIntent& intent) {
    std::string launch_id = next_launch_id();
    auto appended = store_->append_routine_event(
        session_id_, ev::kIntended, turn_id_,
        json::Object{{"command", intent.command}, {"cwd", intent.cwd}, {"gated", true}, {"launch_id", launch_id}});
    // No warning is logged here, unlike in `append_or_warn`: the error takes the place of the
    // launch id, so there is nothing to pass to the later calls.
    if (!appended) return std::unexpected(appended.error().to_string());
    return launch_id;
}

std::expected<void, std::string> JournaledProcessLaunches::launched(std::string_view launch_id,
                                                                   const tools::ProcessIdentity& identity) {
    // Placed before the append so that a test can stop at the point where the identity is known
    // but not yet recorded.
    hold_before_launch_record_for_tests();
    return append_or_warn(ev::kLaunched,
                          json::Object{{"boot_id", identity.boot_id},
                                       {"launch_id", launch_id},
                                       {"pid", static_cast<std::int64_t>(identity.pid)},
                                       {"process_group", static_cast<std::int64_t>(identity.process_group)},
                                       {"start_ticks", identity.start_ticks}});
}

// Returns nothing, so a failed append shows up as the warning from `append_or_warn` and the caller
// goes on.
void JournaledProcessLaunches::ended(std::string_view launch_id) {
    (void)append_or_warn(ev::kEnded, json::Object{{"launch_id", launch_id}});
}

std::expected<void, std::string> JournaledProcessLaunches::append_or_warn(std::string_view kind,
                                                                         json::Object payload) {
    auto appended = store_->append_routine_event(session_id_, kind, turn_id_, std::move(payload));
    if (appended) return {};
    // Taken once because the text is used twice, first in the warning and then moved into the
    // result.
    std::string error = appended.error().to_string();
    platform::log::warn("failed to record a command launch session_id={} turn_id={} event_kind={} error={}",
                        session_id_, turn_id_, kind, error);
    return std::unexpected(std::move(error));
}

}  // namespace server
