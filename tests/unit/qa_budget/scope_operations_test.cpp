// Enabling, disabling and resetting QA scopes, and the status object, on
// ledgers in temporary folders; a second handle on the same folder stands in
// for another runtime (the owner lock is per open file, so it excludes a
// second handle of the same process just as it excludes another process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qa_budget/qa_budget.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/qa_budget/qa_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using qa_budget::QaBudget;
using qa_budget::QaBudgetConfig;
using qa_test::accepted_config;
using qa_test::error_text;
using ::testing::StartsWith;

// One row of the enable table. Each row starts from accepted_config() and changes only what it is
// about, so a refusal can be traced to that one change.
struct EnableCase {
    std::string name;
    std::string scope_id;
    // Edits the accepted configuration in place. It is a plain function pointer, so the lambdas in
    // the table must not capture anything.
    void (*change)(QaBudgetConfig&);
    bool authorized;
    // The full error text, or "ok", which is what error_text() returns for success. The loop also
    // uses it to pick which ledger check applies.
    std::string want;
};

// Values sit exactly on a bound or one past it, so a comparison that is off by one fails here: 128
// requests pass and 129 do not, and an output baseline of 195161 passes while 195160 does not. The
// texts are compared whole, which also shows which rule answered.
TEST(QaScopeEnable, EachLimitOneStepPastItsBoundIsRefusedWithItsOwnText) {
    // The id limit counts bytes and is tested at 128 and 129. The blank id includes U+3000, a
    // space outside ASCII, so a check that knows only ASCII whitespace would let it through.
    const std::vector<EnableCase> cases = {
        {"accepted bounds", "s", [](QaBudgetConfig&) {}, true, "ok"},
        {"128-byte id", std::string(128, 'x'), [](QaBudgetConfig&) {}, true, "ok"},
        {"spaces around and inside", " a b ", [](QaBudgetConfig&) {}, true, "ok"},
        {"not authorized", "s", [](QaBudgetConfig&) {}, false,
         "QA budget activation requires explicit operator authorization"},
        {"129-byte id", std::string(129, 'x'), [](QaBudgetConfig&) {}, true,
         "QA scope ID must contain 1-128 non-whitespace characters"},
        {"blank id", " \t\u3000", [](QaBudgetConfig&) {}, true,
         "QA scope ID must contain 1-128 non-whitespace characters"},
        {"empty id", "", [](QaBudgetConfig&) {}, true, "QA scope ID must contain 1-128 non-whitespace characters"},
        {"no requests", "s", [](QaBudgetConfig& c) { c.max_requests = 0; }, true,
         "QA request, output, and input limits must be positive"},
        {"no output", "s", [](QaBudgetConfig& c) { c.max_output_tokens_per_request = 0; }, true,
         "QA request, output, and input limits must be positive"},
        {"no estimate", "s", [](QaBudgetConfig& c) { c.max_estimated_input_tokens_per_request = 0; }, true,
         "QA request, output, and input limits must be positive"},
        {"no ceiling", "s", [](QaBudgetConfig& c) { c.max_reported_input_tokens = 0; }, true,
         "QA request, output, and input limits must be positive"},
        {"129 requests", "s", [](QaBudgetConfig& c) { c.max_requests = 129; }, true,
         "QA request allowance cannot exceed 128"},
        {"output cap", "s", [](QaBudgetConfig& c) { c.max_output_tokens_per_request = 8193; }, true,
         "QA output cap cannot exceed 8192 tokens per request"},
        {"ceiling", "s", [](QaBudgetConfig& c) { c.max_reported_input_tokens = 4'500'001; }, true,
         "QA cumulative input ceiling cannot exceed 4500000 tokens while preserving the 500,000-token safety "
         "reserve"},
        {"baseline above ceiling", "s",
         [](QaBudgetConfig& c) {
             // Both values move so that only their relation is wrong: 4000000 is under the
             // ceiling's own limit of 4500000 and 4000001 is above the baseline minimum of
             // 3731068. The next row shows that a baseline equal to the ceiling is accepted.
             c.max_reported_input_tokens = 4'000'000;
             c.baseline_reported_input_tokens = 4'000'001;
         },
         true, "QA baseline already exceeds the configured cumulative input ceiling"},
        {"baseline equal to ceiling", "s",
         [](QaBudgetConfig& c) { c.max_reported_input_tokens = c.baseline_reported_input_tokens; }, true, "ok"},
        {"baseline below minimum", "s", [](QaBudgetConfig& c) { c.baseline_reported_input_tokens = 3'731'067; }, true,
         "QA baseline cannot be below the R-IRU known minimum of 3731068 reported input tokens"},
        {"cached below minimum", "s", [](QaBudgetConfig& c) { c.baseline_cached_input_tokens = 2'687'532; }, true,
         "QA cached-input baseline must include the R-IRU recorded value and remain within reported input"},
        {"cached above reported", "s",
         [](QaBudgetConfig& c) { c.baseline_cached_input_tokens = c.baseline_reported_input_tokens + 1; }, true,
         "QA cached-input baseline must include the R-IRU recorded value and remain within reported input"},
        {"output baseline", "s", [](QaBudgetConfig& c) { c.baseline_output_tokens = 195'160; }, true,
         "QA output baseline cannot be below the R-IRU recorded value of 195161 tokens"},
        {"prior unresolved", "s", [](QaBudgetConfig& c) { c.prior_unresolved_requests = 1; }, true,
         "QA mode is blocked until prior missing-usage requests are reconciled"},
    };
    for (const EnableCase& c : cases) {
        // A new folder and handle for each row: an accepted row leaves its scope active, which
        // would make the following rows fail with "another QA scope is already active".
        test_support::TempDir dir;
        auto budget = QaBudget::open(dir.path());
        QaBudgetConfig config = accepted_config();
        c.change(config);
        EXPECT_EQ(error_text(budget->enable_scope(c.scope_id, config, c.authorized)), c.want) << c.name;
        // ledger_on_disk() gives an empty ledger when the file cannot be read, so an accepted row
        // that wrote nothing fails the active scope check below.
        const auto ledger = qa_test::ledger_on_disk(dir.path());
        if (c.want == "ok") {
            // The id is stored exactly as given: " a b " keeps its outer spaces.
            EXPECT_EQ(ledger.active_scope_id, c.scope_id) << c.name;
        } else {
            // The file itself is checked, because an empty ledger from ledger_on_disk() would look
            // the same whether the file was missing or unreadable. A refused enable must not
            // create it.
            EXPECT_FALSE(fs::exists(dir.path() / qa_budget::kLedgerFileName)) << c.name;
        }
    }
}

// Follows one ledger through two scopes. The totals outlive the scope that set them, so a later
// scope cannot start from lower figures and regain allowance already spent.
TEST(QaScopeEnable, ScopesCarryTheCumulativeBaselineForwardAndIdsAreUsedOnce) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    QaBudgetConfig first = accepted_config();
    // All three baselines are above the minimum values in accepted_config(), so that configuration
    // can serve below as one that is valid by itself but behind this ledger.
    first.baseline_reported_input_tokens = 4'000'000;
    first.baseline_cached_input_tokens = 3'000'000;
    first.baseline_output_tokens = 200'000;
    ASSERT_EQ(error_text(budget->enable_scope("one", first, true)), "ok");
    EXPECT_EQ(error_text(budget->enable_scope("two", first, true)), "another QA scope is already active");

    // On an empty ledger the first scope's baselines become the cumulative totals, and the scope's
    // own count starts from its baseline too: 4000000, not 0.
    auto ledger = qa_test::ledger_on_disk(dir.path());
    EXPECT_EQ(ledger.cumulative_reported_input_tokens, 4'000'000U);
    EXPECT_EQ(ledger.cumulative_cached_input_tokens, 3'000'000U);
    EXPECT_EQ(ledger.cumulative_output_tokens, 200'000U);
    EXPECT_EQ(ledger.scopes.at("one").reported_input_tokens, 4'000'000U);
    EXPECT_TRUE(ledger.scopes.at("one").requests.empty());
    // Looks at the raw text because the parsed ledger does not show how an empty list was written:
    // it must appear as [] and not be dropped.
    EXPECT_THAT(test_support::read_bytes(dir.path() / qa_budget::kLedgerFileName), ::testing::HasSubstr(R"("requests":[])"));

    ASSERT_EQ(error_text(budget->disable(true)), "ok");
    EXPECT_EQ(error_text(budget->enable_scope("one", first, true)), "QA scope IDs cannot be reused");
    // After disabling, the totals remain: 3731068 is behind the recorded 4000000, so this
    // configuration is refused although it passes on a fresh ledger.
    EXPECT_EQ(error_text(budget->enable_scope("two", accepted_config(), true)),
              "new QA scopes must carry forward the durable cumulative usage baseline");
    // "two" was refused twice above and still works, so a refused attempt does not use up an id.
    ASSERT_EQ(error_text(budget->enable_scope("two", first, true)), "ok");
    EXPECT_EQ(qa_test::ledger_on_disk(dir.path()).active_scope_id, "two");
}

TEST(QaScopeReset, OnlyUnusedInactiveScopesAreRemovedAndTheirIdsFreed) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    ASSERT_EQ(error_text(budget->enable_scope("a", accepted_config(), true)), "ok");
    // The scope is active as well, yet the authorization text comes back, so authorization is
    // checked before the scope's state.
    EXPECT_EQ(error_text(budget->reset_unused_scope("a", false)),
              "QA budget reset requires explicit operator authorization");
    EXPECT_EQ(error_text(budget->reset_unused_scope("a", true)), "active QA scopes cannot be reset");
    // Resetting an id the ledger does not hold succeeds, even while another scope is active.
    EXPECT_EQ(error_text(budget->reset_unused_scope("never", true)), "ok");
    ASSERT_EQ(error_text(budget->disable(true)), "ok");
    EXPECT_EQ(error_text(budget->reset_unused_scope("a", true)), "ok");
    EXPECT_TRUE(qa_test::ledger_on_disk(dir.path()).scopes.empty());
    // The id would be refused as reused if the reset had only emptied the scope instead of
    // removing its entry.
    EXPECT_EQ(error_text(budget->enable_scope("a", accepted_config(), true)), "ok");
}

// A ledger left by earlier runs: scope "old" used (one request, settled as
// given), nothing active.
std::string used_ledger(std::string_view state) {
    // Only "completed" gets usage figures; with another state the three usage members are null.
    const bool completed = state == "completed";
    const std::string usage = completed ? R"("reported_input_tokens":10,"cached_input_tokens":0,"output_tokens":5)"
                                        : R"("reported_input_tokens":null,"cached_input_tokens":null,"output_tokens":null)";
    // The totals are the accepted baselines plus the completed request's usage: 3731068 + 10 =
    // 3731078 reported and 195161 + 5 = 195166 output, with nothing added to cached input. They
    // are the same for every state, so the state and the usage members are all that differ between
    // two such ledgers. A test below searches for the exact text of the null active scope, so its
    // spelling matters.
    return R"({"version":1,"active_scope_id":null,"scopes":{"old":{"config":{"max_requests":1,)"
           R"("max_output_tokens_per_request":1,"max_estimated_input_tokens_per_request":1,)"
           R"("max_reported_input_tokens":4500000,"baseline_reported_input_tokens":3731068,)"
           R"("baseline_cached_input_tokens":2687533,"baseline_output_tokens":195161,"prior_unresolved_requests":0},)"
           R"("requests":[{"request_id":"qa-1-1","estimated_input_tokens":1,"state":")" +
           std::string(state) + R"(",)" + usage +
           R"(}],"reported_input_tokens":3731078,"cached_input_tokens":2687533,"output_tokens":195166}},)"
           R"("cumulative_reported_input_tokens":3731078,"cumulative_cached_input_tokens":2687533,)"
           R"("cumulative_output_tokens":195166})";
}

// No scope is active in this ledger. The single unresolved request in the closed scope "old" is
// enough to block enabling and disabling.
TEST(QaScopeOperations, UsageNotYetKnownBlocksEveryScopeChange) {
    test_support::TempDir dir;
    test_support::write_bytes(dir.path() / qa_budget::kLedgerFileName, used_ledger("unresolved"));
    auto budget = QaBudget::open(dir.path());
    // Carries the ledger's totals forward exactly, so the baseline rule is met and the unresolved
    // request is the only reason left to refuse.
    QaBudgetConfig carried = accepted_config();
    carried.baseline_reported_input_tokens = 3'731'078;
    carried.baseline_output_tokens = 195'166;
    EXPECT_EQ(error_text(budget->enable_scope("new", carried, true)),
              "QA mode is blocked by a prior request whose usage is unresolved");
    EXPECT_EQ(error_text(budget->disable(true)),
              "QA mode cannot be disabled while request usage is in flight or unresolved");
    // Without authorization the answer no longer mentions the unresolved request: authorization is
    // checked first here too.
    EXPECT_EQ(error_text(budget->disable(false)), "disabling QA mode requires explicit operator authorization");
    EXPECT_EQ(error_text(budget->reset_unused_scope("old", true)),
              "used QA scope ledgers are immutable and cannot be reset");

    // The same call with the same configuration now passes. The handle was opened on the earlier
    // text, so this also shows that a change rereads the file instead of relying on what is in
    // memory.
    test_support::write_bytes(dir.path() / qa_budget::kLedgerFileName, used_ledger("completed"));
    EXPECT_EQ(error_text(budget->enable_scope("new", carried, true)), "ok");
}

// Enabling a scope makes the controller hold the owner lock until it disables the scope. Changes
// need that lock, while status can be read from disk without it.
TEST(QaScopeOperations, AnotherRuntimesScopeCanBeReadButNotChanged) {
    test_support::TempDir dir;
    auto watcher = QaBudget::open(dir.path());  // opened while nothing is active: available, no lock
    auto controller = QaBudget::open(dir.path());
    ASSERT_EQ(error_text(controller->enable_scope("qa", accepted_config(), true)), "ok");

    // Enabling reports the held lock in different words from disabling and resetting. Only the
    // start is compared, since the lock's own error follows it.
    EXPECT_THAT(error_text(watcher->enable_scope("mine", accepted_config(), true)),
                StartsWith("cannot acquire exclusive QA scope ownership: "));
    EXPECT_THAT(error_text(watcher->disable(true)), StartsWith("QA ledger is owned by another runtime: "));
    EXPECT_THAT(error_text(watcher->reset_unused_scope("x", true)), StartsWith("QA ledger is owned by another runtime: "));

    // The watcher opened before the scope existed, so finding "qa" here means status read the file
    // again. Without the lock the figures could change at any moment, hence "authoritative":false
    // and an unverified snapshot.
    auto seen = watcher->status();
    ASSERT_TRUE(seen);
    EXPECT_EQ(json::write_compact(*seen),
              R"({"authoritative":false,"cached_input_tokens_included_in_reported_input":2687533,)"
              R"("consistency":"unverified_snapshot","enabled":true,"in_flight_requests":0,)"
              R"("max_output_tokens_per_request":8192,"max_reported_input_tokens":4500000,"max_requests":128,)"
              R"("observation":"unlocked_disk_snapshot","output_tokens":195161,)"
              R"("pre_request_input_estimates_are_not_provider_usage":true,"reported_input_tokens":3731068,)"
              R"("requests_counted":0,"scope_id":"qa","status_state":"enabled","unresolved_requests":0})");
    // The same ledger seen by the lock's holder is authoritative, since no other handle can change
    // it meanwhile.
    auto own = controller->status();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->find("observation")->as_string(), "controller_owned");
    EXPECT_EQ(own->find("consistency")->as_string(), "controller_owned");
    EXPECT_TRUE(own->find("authoritative")->as_bool());

    // Disabling releases the lock: the watcher may now enable its own scope
    // (with the baseline the first one recorded).
    ASSERT_EQ(error_text(controller->disable(true)), "ok");
    // The watcher's three earlier refusals did not make its handle unavailable. Its baseline fits
    // because "qa" ran no requests, so the totals are still those of accepted_config().
    EXPECT_EQ(error_text(watcher->enable_scope("mine", accepted_config(), true)), "ok");
}

// The handle opens on an empty folder and meets the active scope only when it tries to enable its
// own, so the takeover happens inside enable_scope() and not at opening.
TEST(QaScopeEnable, AnActiveScopeLeftByAGoneRuntimeIsTakenOverNotReplaced) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    std::string ledger = used_ledger("in_flight");
    // 22 is the length of the text being replaced: 17 for the quoted key, 1 for the colon and 4
    // for null. The two must change together.
    ledger.replace(ledger.find(R"("active_scope_id":null)"), 22, R"("active_scope_id":"old")");
    test_support::write_bytes(dir.path() / qa_budget::kLedgerFileName, ledger);

    EXPECT_EQ(error_text(budget->enable_scope("new", accepted_config(), true)), "another QA scope is already active");
    // Read back from disk: the enable was refused, but the takeover it began was saved, with the
    // in-flight request turned into an unresolved one.
    const auto after = qa_test::ledger_on_disk(dir.path());
    EXPECT_EQ(after.scopes.at("old").requests.at(0).state, records::RequestRecordState::Unresolved);
    auto status = budget->status();
    ASSERT_TRUE(status);
    // The handle still owns the scope after the refusal; had it let go of the lock, status would
    // report a disk snapshot instead.
    EXPECT_EQ(status->find("observation")->as_string(), "controller_owned");
    EXPECT_EQ(status->find("unresolved_requests")->as_u64(), 1U);
}

TEST(QaStatus, AFreshFolderReportsTheMissingDefault) {
    test_support::TempDir dir;
    // The folder itself does not exist either. That is a normal answer and not an error: the
    // limits are null because no scope sets them, while the counts are 0.
    auto status = QaBudget::open(dir.path() / "qa")->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(json::write_compact(*status),
              R"({"authoritative":false,"cached_input_tokens_included_in_reported_input":0,)"
              R"("consistency":"unverified_snapshot","enabled":false,"in_flight_requests":0,)"
              R"("max_output_tokens_per_request":null,"max_reported_input_tokens":null,"max_requests":null,)"
              R"("observation":"missing_ledger","output_tokens":0,)"
              R"("pre_request_input_estimates_are_not_provider_usage":true,"reported_input_tokens":0,)"
              R"("requests_counted":0,"scope_id":null,"status_state":"missing_default","unresolved_requests":0})");
}

TEST(QaStatus, LedgersThatCannotBeReportedSayWhy) {
    struct Case {
        std::string file;
        std::string want;
    };
    // In order: text that is not complete JSON, a version other than 1, and a well-formed ledger
    // whose active scope has no entry under "scopes".
    const std::vector<Case> cases = {
        {"{", "QA ledger status is unknown because the ledger is malformed"},
        {R"({"version":2,"scopes":{}})", "QA ledger status is unknown because the ledger version is unsupported"},
        {R"({"version":1,"active_scope_id":"gone","scopes":{}})",
         "QA ledger status is unknown because its active scope is inconsistent"},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        // Opened before the bad file is written, so the handle is available and status finds the
        // problem in its own read. In the other order each case would give the "ledger is
        // unavailable" text.
        auto budget = QaBudget::open(dir.path());
        test_support::write_bytes(dir.path() / qa_budget::kLedgerFileName, c.file);
        auto status = budget->status();
        ASSERT_FALSE(status) << c.file;
        EXPECT_EQ(status.error().to_string(), c.want);
    }
    // A folder where the file should be cannot be read; a handle opened on
    // it is unavailable from the start.
    test_support::TempDir dir;
    // The same order again for the first handle; the second one, opened once the folder is in
    // place, gets the other text.
    auto budget = QaBudget::open(dir.path());
    fs::create_directory(dir.path() / qa_budget::kLedgerFileName);
    EXPECT_EQ(budget->status().error().to_string(), "QA ledger status is unknown because the ledger cannot be read");
    EXPECT_EQ(QaBudget::open(dir.path())->status().error().to_string(),
              "QA ledger status is unknown because the ledger is unavailable");
}

TEST(QaScopeOperations, AnUnavailableLedgerRefusesEverything) {
    test_support::TempDir dir;
    // Written before opening, unlike in the status test above, so the handle keeps the reason it
    // found at opening.
    test_support::write_bytes(dir.path() / qa_budget::kLedgerFileName, R"({"version":2,"scopes":{}})");
    auto budget = QaBudget::open(dir.path());
    // Every change repeats the reason kept from opening after a fixed prefix. Status below uses
    // its own general text, without the version detail.
    const std::string reason = "QA ledger is unavailable: unsupported QA ledger version";
    EXPECT_EQ(error_text(budget->enable_scope("s", accepted_config(), true)), reason);
    EXPECT_EQ(error_text(budget->disable(true)), reason);
    EXPECT_EQ(error_text(budget->reset_unused_scope("s", true)), reason);
    EXPECT_EQ(budget->status().error().to_string(), "QA ledger status is unknown because the ledger is unavailable");
}

// with() runs the callback while holding the handle's lock. One that throws may have left the
// shared state half changed, so the exception reaches the caller and later calls are refused,
// reading status included.
TEST(QaScopeOperations, AHolderLeavingByAnExceptionPoisonsTheLock) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    EXPECT_THROW(budget->with([](qa_budget::QaBudgetState&) { throw std::runtime_error("half way"); }),
                 std::runtime_error);
    EXPECT_EQ(budget->status().error().to_string(), "QA budget lock is unavailable");
    EXPECT_EQ(error_text(budget->enable_scope("s", accepted_config(), true)), "QA budget lock is unavailable");
    EXPECT_EQ(error_text(budget->disable(true)), "QA budget lock is unavailable");
}

}  // namespace
