// The QA ledger on disk and the shared handle's opening: what a fresh,
// malformed, foreign-owned or interrupted ledger turns into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "qa_budget/qa_budget.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qa_budget::QaBudget;
using qa_budget::QaBudgetState;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

constexpr std::string_view kConfig =
    R"({"max_requests":10,"max_output_tokens_per_request":512,"max_estimated_input_tokens_per_request":9000,)"
    R"("max_reported_input_tokens":100000,"baseline_reported_input_tokens":0,"baseline_cached_input_tokens":0,)"
    R"("baseline_output_tokens":0,"prior_unresolved_requests":0})";

// One active scope "s1" holding one request in each of two states.
std::string active_ledger(std::string_view first_state) {
    return R"({"version":1,"active_scope_id":"s1","scopes":{"s1":{"config":)" + std::string(kConfig) +
           R"(,"requests":[{"request_id":"qa-0-1","estimated_input_tokens":5,"state":")" + std::string(first_state) +
           R"(","reported_input_tokens":null,"cached_input_tokens":null,"output_tokens":null},)"
           R"({"request_id":"qa-1-2","estimated_input_tokens":6,"state":"completed","reported_input_tokens":7,)"
           R"("cached_input_tokens":1,"output_tokens":3}],"reported_input_tokens":7,"cached_input_tokens":1,)"
           R"("output_tokens":3}},"cumulative_reported_input_tokens":7,"cumulative_cached_input_tokens":1,)"
           R"("cumulative_output_tokens":3})";
}

// The same ledger with no scope active.
std::string closed_ledger() {
    std::string text = active_ledger("completed");
    const std::string_view active = R"("active_scope_id":"s1",)";
    return text.replace(text.find(active), active.size(), "");
}

// Reloads with a change to the in-memory ledger that the file does not
// have; true when the change is still there, i.e. the file was not read.
bool reload_keeps_unsaved_change(QaBudget& budget, std::uint64_t mark) {
    return budget.with([&](QaBudgetState& s) {
        s.ledger.cumulative_output_tokens = mark;
        auto guard = qa_budget::reload_under_owner_lock(s);
        EXPECT_TRUE(guard && guard->has_value());
        return s.ledger.cumulative_output_tokens == mark;
    });
}

std::optional<std::string> reason_of(QaBudget& budget) {
    return budget.with([](QaBudgetState& s) { return s.unavailable_reason; });
}

TEST(QaLedgerOpen, MissingLedgerIsEmptyAndWritesNothingUntilTheFirstChange) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path() / "qa");
    EXPECT_EQ(reason_of(*budget), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "qa"));

    budget->with([&](QaBudgetState& s) {
        EXPECT_EQ(s.ledger, qa_budget::QaLedgerState{});
        s.ledger.scopes["s1"] = qa_budget::ScopeLedger{};
        ASSERT_TRUE(qa_budget::persist(s));
    });
    const fs::path ledger = dir.path() / "qa" / "qa-budget-v1.json";
    EXPECT_EQ(read_text(ledger),
              R"({"version":1,"active_scope_id":null,"scopes":{"s1":{"config":{"max_requests":0,)"
              R"("max_output_tokens_per_request":0,"max_estimated_input_tokens_per_request":0,)"
              R"("max_reported_input_tokens":0,"baseline_reported_input_tokens":0,"baseline_cached_input_tokens":0,)"
              R"("baseline_output_tokens":0,"prior_unresolved_requests":0},"requests":[],"reported_input_tokens":0,)"
              R"("cached_input_tokens":0,"output_tokens":0}},"cumulative_reported_input_tokens":0,)"
              R"("cumulative_cached_input_tokens":0,"cumulative_output_tokens":0})");
    struct stat st {};
    ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the ledger is left behind: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "qa"), fs::directory_iterator()), 1);
}

TEST(QaLedgerOpen, UnreadableLedgersMakeTheHandleUnavailable) {
    struct Case {
        std::string text;
        std::string reason_start;
    };
    const Case cases[] = {
        {R"({"version":2,"scopes":{}})", "unsupported QA ledger version"},
        {R"({"version":1,"version":1,"scopes":{}})", "invalid QA ledger: duplicate field `version`"},
        {R"({"version":1})", "invalid QA ledger: missing field `scopes`"},
        {R"([])", "invalid QA ledger: invalid length 0, expected struct PersistedState"},
        {R"({"version":1,"scopes":{"s":{"config":{}}}})", "invalid QA ledger: missing field `max_requests`"},
        {"not json", "invalid QA ledger: "},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        write_text(dir.path() / "qa-budget-v1.json", c.text);
        auto budget = QaBudget::open(dir.path());
        auto reason = reason_of(*budget);
        ASSERT_TRUE(reason.has_value()) << c.text;
        EXPECT_THAT(*reason, StartsWith(c.reason_start)) << c.text;
        budget->with([](QaBudgetState& s) { EXPECT_EQ(s.ledger, qa_budget::QaLedgerState{}); });
    }
}

TEST(QaLedgerOpen, ReadsLenientlyWhereTheFormatAllows) {
    test_support::TempDir dir;
    // No cumulative totals, no active scope key, an unknown key, and a
    // request without its usage members.
    write_text(dir.path() / "qa-budget-v1.json",
               R"({"version":1,"extra":true,"scopes":{"s":{"config":)" + std::string(kConfig) +
                   R"(,"requests":[{"request_id":"r","estimated_input_tokens":1,"state":"unresolved"}],)"
                   R"("reported_input_tokens":0,"cached_input_tokens":0,"output_tokens":0}}})");
    auto budget = QaBudget::open(dir.path());
    EXPECT_EQ(reason_of(*budget), std::nullopt);
    budget->with([](QaBudgetState& s) {
        EXPECT_EQ(s.ledger.cumulative_output_tokens, 0u);
        ASSERT_EQ(s.ledger.scopes.at("s").requests.size(), 1u);
        EXPECT_EQ(s.ledger.scopes.at("s").requests[0].output_tokens, std::nullopt);
    });
}

TEST(QaLedgerOpen, TakingControlOfAnActiveScopeClosesInFlightRequests) {
    test_support::TempDir dir;
    const fs::path ledger = dir.path() / "qa-budget-v1.json";
    write_text(ledger, active_ledger("in_flight"));
    auto budget = QaBudget::open(dir.path());
    EXPECT_EQ(reason_of(*budget), std::nullopt);
    EXPECT_EQ(read_text(ledger), active_ledger("unresolved"));
    budget->with([](QaBudgetState& s) { EXPECT_TRUE(s.owner_lock.valid()); });
    // The handle holds the owner lock: nobody else may take it now.
    EXPECT_FALSE(qa_budget::acquire_owner_lock(dir.path()));
}

TEST(QaLedgerOpen, AnActiveScopeHeldByAnotherRuntimeIsLeftUntouched) {
    test_support::TempDir dir;
    const fs::path ledger = dir.path() / "qa-budget-v1.json";
    write_text(ledger, active_ledger("in_flight"));
    auto other = qa_budget::acquire_owner_lock(dir.path());
    ASSERT_TRUE(other);
    auto budget = QaBudget::open(dir.path());
    auto reason = reason_of(*budget);
    ASSERT_TRUE(reason);
    EXPECT_THAT(*reason, StartsWith("QA scope is active in another runtime: "));
    EXPECT_EQ(read_text(ledger), active_ledger("in_flight"));
    budget->with([](QaBudgetState& s) { EXPECT_FALSE(s.owner_lock.valid()); });
}

TEST(QaLedgerPersist, AFailedInstallRemovesItsTemporaryFileAndMakesTheLedgerUnavailable) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    // A non-empty folder where the ledger should go: the rename fails.
    fs::create_directories(dir.path() / "qa-budget-v1.json" / "occupied");
    budget->with([](QaBudgetState& s) {
        auto persisted = qa_budget::persist(s);
        ASSERT_FALSE(persisted);
        EXPECT_THAT(persisted.error(), StartsWith("cannot atomically install QA ledger: "));
        EXPECT_EQ(s.unavailable_reason, persisted.error());
    });
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "qa-budget-v1.json");
    }
}

TEST(QaLedgerPersist, ALedgerWithoutAFolderIsRefused) {
    QaBudgetState state;
    state.ledger_path = "qa-budget-v1.json";
    auto persisted = qa_budget::persist(state);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error(), "QA ledger has no parent directory");
}

TEST(QaLedgerLock, ASymbolicLinkAtTheLockPathIsNeverFollowed) {
    test_support::TempDir dir;
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".qa-budget-owner.lock");
    EXPECT_FALSE(qa_budget::acquire_owner_lock(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// The lock is tried before its folder is made; every shape of the folder
// must still end as making the folder first would: missing folders made,
// and a file in the way refused with the error making the folder gives.
TEST(QaLedgerLock, TheFolderIsMadeWhenMissingAndAFileInTheWayIsRefusedAsMakingItWould) {
    struct Case {
        const char* name;
        const char* folder;      // under the temporary folder
        const char* file;        // a plain file made first, or null
        bool present;            // the folder made first
        bool locked;
    };
    const Case cases[] = {
        {"folder present", "qa", nullptr, true, true},
        {"folder missing", "qa", nullptr, false, true},
        {"two folders missing", "a/b/qa", nullptr, false, true},
        {"a file where the folder goes", "qa", "qa", false, false},
        {"a file above the folder", "a/qa", "a", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const fs::path folder = dir.path() / c.folder;
        if (c.present) fs::create_directories(folder);
        if (c.file != nullptr) write_text(dir.path() / c.file, "x");
        auto lock = qa_budget::acquire_owner_lock(folder);
        ASSERT_EQ(lock.has_value(), c.locked);
        if (c.locked) {
            EXPECT_TRUE(fs::is_regular_file(folder / ".qa-budget-owner.lock"));
            continue;
        }
        std::error_code making;
        fs::create_directories(folder, making);
        ASSERT_TRUE(making);
        EXPECT_EQ(lock.error().code, making.value());
        EXPECT_EQ(lock.error().to_string(), platform::IoError{making.value()}.to_string());
    }
}

TEST(QaLedgerReload, WithoutAnActiveScopeTheLockComesBackAsAGuard) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    budget->with([&](QaBudgetState& s) {
        auto guard = qa_budget::reload_under_owner_lock(s);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->has_value());
        EXPECT_FALSE(s.owner_lock.valid());
        // While the guard is held, another runtime cannot change the ledger.
        EXPECT_FALSE(qa_budget::acquire_owner_lock(dir.path()));
    });
    EXPECT_TRUE(qa_budget::acquire_owner_lock(dir.path()));
}

TEST(QaLedgerReload, ALedgerActivatedElsewhereIsTakenOverWithItsInFlightRequestsClosed) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    const fs::path ledger = dir.path() / "qa-budget-v1.json";
    write_text(ledger, active_ledger("in_flight"));
    budget->with([&](QaBudgetState& s) {
        auto guard = qa_budget::reload_under_owner_lock(s);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(guard->has_value());
        EXPECT_TRUE(s.owner_lock.valid());
        EXPECT_EQ(s.ledger.active_scope_id, "s1");
    });
    EXPECT_EQ(read_text(ledger), active_ledger("unresolved"));
}

TEST(QaLedgerReload, AnotherRuntimesLockRefusesTheChange) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    auto other = qa_budget::acquire_owner_lock(dir.path());
    ASSERT_TRUE(other);
    budget->with([](QaBudgetState& s) {
        auto guard = qa_budget::reload_under_owner_lock(s);
        ASSERT_FALSE(guard);
        EXPECT_THAT(guard.error(), StartsWith("QA ledger is owned by another runtime: "));
    });
}

// Another runtime sharing the folder holds the lock only for a moment
// around a change it makes without a scope: a change here at that instant
// waits for it instead of being refused.
TEST(QaLedgerReload, AnotherRuntimesMomentaryHoldIsWaitedOut) {
    test_support::TempDir dir;
    auto budget = QaBudget::open(dir.path());
    std::promise<void> held;
    std::thread other([&] {
        auto guard = qa_budget::acquire_owner_lock(dir.path());
        EXPECT_TRUE(guard);
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    held.get_future().wait();
    budget->with([](QaBudgetState& s) {
        auto guard = qa_budget::reload_under_owner_lock(s);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_TRUE(guard->has_value());
    });
    other.join();
}

// Without a scope every model request reloads the ledger, which keeps every
// scope's requests for good: a file this runtime read and that has not
// changed since is not read again, while a replaced one, or one changed too
// recently for its stamp to tell, is.
TEST(QaLedgerReload, AnUnchangedLedgerIsNotReadAgain) {
    test_support::TempDir dir;
    const fs::path ledger = dir.path() / "qa-budget-v1.json";
    write_text(ledger, closed_ledger());
    fs::last_write_time(ledger, fs::last_write_time(ledger) - std::chrono::minutes(1));
    auto budget = QaBudget::open(dir.path());
    EXPECT_FALSE(reload_keeps_unsaved_change(*budget, 900)) << "the first reload reads the file";
    EXPECT_TRUE(reload_keeps_unsaved_change(*budget, 901)) << "an unchanged, settled file is not read again";

    // Replaced, as every writer replaces it: read again.
    const fs::path replacement = dir.path() / "replacement.json";
    write_text(replacement, active_ledger("completed"));
    fs::rename(replacement, ledger);
    budget->with([&](QaBudgetState& s) {
        auto guard = qa_budget::reload_under_owner_lock(s);
        ASSERT_TRUE(guard);
        EXPECT_EQ(s.ledger.active_scope_id, "s1");
        EXPECT_TRUE(s.owner_lock.valid());
    });
}

TEST(QaLedgerReload, ALedgerChangedJustNowIsReadEveryTime) {
    test_support::TempDir dir;
    const fs::path ledger = dir.path() / "qa-budget-v1.json";
    write_text(ledger, closed_ledger());
    fs::last_write_time(ledger, fs::file_time_type::clock::now() + std::chrono::minutes(1));
    auto budget = QaBudget::open(dir.path());
    EXPECT_FALSE(reload_keeps_unsaved_change(*budget, 900));
    EXPECT_FALSE(reload_keeps_unsaved_change(*budget, 901));
}

}  // namespace
