/*
 * Folds the events of one turn of a session into a task report: how the turn ended, its duration,
 * token usage, call counts, errors and whether its telemetry is complete. Both entry points pass
 * the turn's events in journal order to one builder, one from a span, the other line by line from
 * the store. Outcomes of model calls wait in a tally per invocation id, as later events may
 * replace them. Closing the builder turns tallies into sums and errors, then moves the report out,
 * so it can be done once.
 */
#include "session/report.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/checked_arithmetic.hpp"
#include "platform/clock.hpp"
#include "platform/try.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"
#include "session/telemetry.hpp"

namespace session {
namespace {


// Copies the text, as the payload may belong to an event that is gone once it has been walked.
std::optional<std::string> optional_text(const json::Value& payload, std::string_view key) {
    const std::string* text = payload.find_string(key);
    return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

// A missing or null `usage` does not read; an object or array with any of
// the five counts does.
std::optional<records::DetailedUsage> usage_member(const json::Value& payload) {
    const json::Value* member = payload.find("usage");
    if (member == nullptr) return std::nullopt;
    auto usage = json::read<records::DetailedUsage>(*member);
    if (!usage) return std::nullopt;
    return *usage;
}

// Adds count by count; the total is the sum of the reported totals, not worked out from the other
// four.
void add_usage(records::DetailedUsage& total, const records::DetailedUsage& usage) {
    platform::add_reported(total.prompt_tokens, usage.prompt_tokens);
    platform::add_reported(total.completion_tokens, usage.completion_tokens);
    platform::add_reported(total.cached_prompt_tokens, usage.cached_prompt_tokens);
    platform::add_reported(total.reasoning_tokens, usage.reasoning_tokens);
    platform::add_reported(total.total_tokens, usage.total_tokens);
}

// count_listed reads the "event" key back when the telemetry is judged, so the two must agree on
// its name.
json::Value listed_event(const records::SessionEvent& event) {
    json::Object entry;
    entry.set("event", event.event_kind);
    entry.set("record", event.payload);
    entry.set("timestamp", event.timestamp);
    return json::Value(std::move(entry));
}

// Counts entries, not distinct ids: a call whose start was recorded twice counts as 2 here but
// holds one place in the id set, which is how telemetry_status notices it.
std::size_t count_listed(const std::vector<json::Value>& entries, std::string_view kind) {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const json::Value& entry) {
        const json::Value* event = entry.find("event");
        return event != nullptr && event->is_string() && event->as_string() == kind;
    }));
}

bool no_payload(std::string_view /*kind*/) { return false; }

// The per-call working record while the report is built.
struct ModelInvocationTally {
    // The last usage that read for this call; when absent, the call adds nothing to the turn's
    // sum.
    std::optional<records::DetailedUsage> usage;
    std::optional<std::string> status;  // absent: the call never finished
    std::optional<std::string> error_class;
};

// Builds the report from the session's events, handed on one at a time in
// journal order, so that no reader has to hold them all.
class ReportBuilder {
public:
    ReportBuilder(std::string_view session_id, std::string_view turn_id, std::optional<bool> objective_success) {
        report_.task_id = turn_id;
        report_.session_id = session_id;
        report_.turn_id = turn_id;
        report_.objective_success = objective_success;
    }

    // An event without a turn id comes as null and belongs to no turn, so it stays out of the
    // report.
    [[nodiscard]] bool of_turn(const std::string* turn_id) const {
        return turn_id != nullptr && *turn_id == report_.turn_id;
    }

    // An event of the report's turn.
    void walk(const records::SessionEvent& event) {
        apply_terminal_rules(event);
        apply_kind_rules(event);
        const std::string_view kind = event.event_kind;
        // Listing does not depend on the payload: an event without an invocation id is listed here
        // though it enters no id set, and the differing counts then make the telemetry partial.
        if (is_model_invocation_kind(kind)) report_.model_invocation_events.push_back(listed_event(event));
        if (is_tool_invocation_kind(kind)) report_.tool_invocation_events.push_back(listed_event(event));
    }

    // The tallies go first because they still add usage and errors. telemetry_status searches the
    // errors and the listed events, so it has to run before the report is moved out.
    TaskReport finish(std::uint64_t now_unix_ms) && {
        finish_tallies();
        if (started_at_) {
            // A turn with no end event is measured up to now. Started at 1000 and ended at 4500
            // gives 3500; an end at 900, from a clock set back, gives 0 where the unsigned
            // subtraction would wrap.
            const std::uint64_t end = terminal_at_.value_or(now_unix_ms);
            report_.duration_ms = end > *started_at_ ? end - *started_at_ : 0;
        }
        // Equal sets alone would miss a tool finished twice: one id, but two finish events. The
        // error is added once, however many tools are affected.
        if (tools_started_ != tools_finished_ || tool_finished_events_ != tools_finished_.size()) {
            report_.errors.emplace_back("tool_invocation_interrupted");
        }
        report_.model_invocation_count = calls_started_.size();
        report_.tool_invocation_count = tools_started_.size();
        // Taken from a set, so the ids are sorted and without duplicates, not in order of arrival.
        report_.provider_request_ids.assign(provider_request_ids_.begin(), provider_request_ids_.end());
        report_.usage_provenance = usage_provenance_;
        report_.telemetry_status = telemetry_status();
        report_.telemetry_complete = report_.telemetry_status == "complete";
        return std::move(report_);
    }

private:
    void apply_terminal_rules(const records::SessionEvent& event) {
        const std::string_view kind = event.event_kind;
        if (kind == turn_event::kStarted) {
            // The first start counts; a repeated one does not shorten the duration.
            if (!started_at_) started_at_ = event.timestamp;
        } else if (kind == turn_event::kCompleted) {
            end_turn(event, "completed", true);
        } else if (kind == turn_event::kFailed) {
            end_turn(event, "failed", false);
            interrupted_ = false;
            report_.errors.emplace_back("turn_failed");
        } else if (kind == turn_event::kCancelled) {
            end_turn(event, "cancelled", false);
            interrupted_ = true;
        } else if (kind == turn_event::kInterrupted) {
            end_turn(event, "interrupted", false);
            interrupted_ = true;
        }
    }

    // The last end event wins: each one overwrites the time, status and completion of the one
    // before. Errors already added stay.
    void end_turn(const records::SessionEvent& event, std::string_view status, bool completed) {
        terminal_at_ = event.timestamp;
        report_.completion_status = status;
        report_.agent_completed = completed;
    }

    void apply_kind_rules(const records::SessionEvent& event) {
        const std::string_view kind = event.event_kind;
        const json::Value& payload = event.payload;
        if (kind == kModelInvocationStarted) {
            if (const std::string* id = payload.find_string("invocation_id")) {
                calls_started_.insert(*id);
                // Opens a tally so that a call with no later event is still found unfinished at
                // the end. A repeated start leaves what the tally already holds untouched.
                tallies_.try_emplace(*id);
            }
        } else if (kind == kModelInvocationUsage) {
            const std::string* id = payload.find_string("invocation_id");
            if (id == nullptr) return;
            auto usage = usage_member(payload);
            if (!usage) return;
            // Replaces, never adds: reports of 100 and then 150 tokens for one call count as 150.
            // An id with no start gets a tally too, which later makes the telemetry partial.
            tallies_[*id].usage = std::move(usage);
            usage_provenance_ = optional_text(payload, "provenance");
        } else if (kind == kModelInvocationFinished) {
            const std::string* id = payload.find_string("invocation_id");
            if (id == nullptr) return;
            calls_finished_.insert(*id);
            ModelInvocationTally& tally = tallies_[*id];
            // A finish without a status leaves this empty, so finish_tallies treats the call as
            // unfinished although its id is in calls_finished_.
            tally.status = optional_text(payload, "status");
            tally.error_class = optional_text(payload, "error_class");
            if (const std::string* request_id = payload.find_string("provider_request_id")) {
                provider_request_ids_.insert(*request_id);
            }
            // Usage in the finish event takes the place of earlier usage, so the call is not
            // counted twice; if it does not read, the earlier usage stands.
            if (auto usage = usage_member(payload)) tally.usage = std::move(usage);
        } else if (kind == kToolInvocationStarted) {
            if (const std::string* id = payload.find_string("tool_invocation_id")) tools_started_.insert(*id);
        } else if (kind == kToolInvocationFinished) {
            if (const std::string* id = payload.find_string("tool_invocation_id")) tools_finished_.insert(*id);
            // Counts finish events without an id and repeated ones as well, so that finish can
            // compare it with the number of distinct ids.
            ++tool_finished_events_;
            const std::string* status = payload.find_string("status");
            if (status != nullptr && *status == "failed") report_.errors.emplace_back("tool_failed");
        } else if (kind == kTelemetryPersistenceGap) {
            report_.errors.emplace_back(kTelemetryPersistenceGap);
        }
    }

    // Runs after the last event, when interrupted_ has its final value. Usage counts whatever the
    // call's status, so a failed call's tokens are in the sum. Errors come in order of invocation
    // id, and a status not named here adds none.
    void finish_tallies() {
        for (const auto& [id, tally] : tallies_) {
            if (tally.usage) add_usage(report_.provider_usage, *tally.usage);
            if (!tally.status) {
                report_.errors.emplace_back(interrupted_ ? "invocation_interrupted" : "invocation_unfinished");
                ++report_.incomplete_responses;
            } else if (*tally.status == "failed" || *tally.status == "cancelled") {
                // The error class is preferred as the more specific text: a failed call with class
                // "timeout" adds "timeout", one without a class adds "failed".
                report_.errors.push_back(tally.error_class.value_or(*tally.status));
            } else if (*tally.status == "incomplete") {
                ++report_.incomplete_responses;
                report_.errors.push_back(tally.error_class.value_or("incomplete"));
            }
        }
    }

    [[nodiscard]] std::string telemetry_status() const {
        const bool has_telemetry = !report_.model_invocation_events.empty() || !tools_started_.empty();
        if (!has_telemetry) return "missing";
        // No end event sets this status, so it is met only while none has replaced the report's
        // initial one.
        if (report_.completion_status == "incomplete") return "partial";
        const auto& model_events = report_.model_invocation_events;
        const auto& tool_events = report_.tool_invocation_events;
        // Equal id sets show that every start has its finish. The tally count rules out usage for
        // a call never started, and the listed counts rule out repeated events and events without
        // an id: two starts of one call list 2 against 1 id. A failed call can still have complete
        // telemetry.
        const bool complete =
            calls_started_ == calls_finished_ && tallies_.size() == calls_started_.size() &&
            count_listed(model_events, kModelInvocationStarted) == calls_started_.size() &&
            count_listed(model_events, kModelInvocationFinished) == calls_finished_.size() &&
            tools_started_ == tools_finished_ &&
            count_listed(tool_events, kToolInvocationStarted) == tools_started_.size() &&
            count_listed(tool_events, kToolInvocationFinished) == tools_finished_.size() &&
            tools_started_.size() == tools_finished_.size() && !find_telemetry_persistence_gap(report_.errors);
        return complete ? "complete" : "partial";
    }

    TaskReport report_;
    // Chooses the error for calls without a status: "invocation_interrupted" when set, otherwise
    // "invocation_unfinished".
    bool interrupted_ = false;
    std::optional<std::uint64_t> started_at_;
    std::optional<std::uint64_t> terminal_at_;
    std::map<std::string, ModelInvocationTally> tallies_;
    std::set<std::string> calls_started_;
    std::set<std::string> calls_finished_;
    std::set<std::string> tools_started_;
    std::set<std::string> tools_finished_;
    std::set<std::string> provider_request_ids_;
    std::size_t tool_finished_events_ = 0;
    std::optional<std::string> usage_provenance_;
};

}  // namespace

std::string TaskReport::serialize() const { return json::write_compact(*this); }

// The span may hold events of other turns, which are skipped. The given time matters only for a
// turn that started and has no end event.
TaskReport task_report_from_events(std::span<const records::SessionEvent> events, std::string_view session_id,
                                   std::string_view turn_id, std::optional<bool> objective_success,
                                   std::uint64_t now_unix_ms) {
    ReportBuilder builder(session_id, turn_id, objective_success);
    for (const records::SessionEvent& event : events) {
        if (builder.of_turn(event.turn_id ? &*event.turn_id : nullptr)) builder.walk(event);
    }
    return std::move(builder).finish(now_unix_ms);
}

StoreResult<TaskReport> build_task_report(const SessionStore& store, std::string_view session_id,
                                          std::string_view turn_id, std::optional<bool> objective_success,
                                          std::uint64_t (*now_unix_ms)()) {
    // The clock comes as a function and is called after the journal has been read, so a turn still
    // open is measured up to the end of the reading.
    ReportBuilder builder(session_id, turn_id, objective_success);
    // Every line is judged as the lenient reader judges it, with its
    // warning, its payload scanned but not built; only the few lines of the
    // turn are then read whole, one at a time. The turn is the id as read,
    // escapes and all, never a byte search for it.
    EventScanner scanner(no_payload);
    LenientReading query;
    // The scanner reads every byte of a line it accepts.
    query.read_proves_utf8 = true;
    query.reading.read = [&](const JournalLine& line) -> std::expected<AfterLine, json::Error> {
        VEZ_TRY(scanner.read(line.text, nullptr));
        // The scanner's head describes the line just read, so the read has to come before this
        // test.
        if (builder.of_turn(scanner.head().turn_id)) {
            builder.walk(VEZ_TRY(json::parse<records::SessionEvent>(line.text)));
        }
        return AfterLine::ReadOn;
    };
    // A failure of the store is returned as it is, without a partly filled report.
    VEZ_TRY(store.read_journal_lenient(session_id, query));
    return std::move(builder).finish(now_unix_ms());
}

// Looks for the exact text apply_kind_rules adds to the errors; a single gap is enough to keep the
// telemetry from being complete.
bool find_telemetry_persistence_gap(std::span<const std::string> errors) {
    return std::find(errors.begin(), errors.end(), kTelemetryPersistenceGap) != errors.end();
}

}  // namespace session
