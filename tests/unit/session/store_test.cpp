/*
 * Checks the session store against real folders on disk: the path rules for ids, the exact bytes
 * of the metadata record, file modes, listing, deletion and the refusals of a storage root. Tests
 * on the fixture open a store over a fresh temporary root, create sessions through it, then read
 * the files directly, so what a call returns and what it leaves on disk are checked separately.
 * Where timestamps must differ, a manual clock is handed to the store before the first session is
 * created. The tests of the default root change TMPDIR for the whole process and put it back
 * before asserting on the stores they opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "session/paths.hpp"
#include "session/store.hpp"
#include "unit/session/store_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using session::SessionStore;
using session::SessionStoreErrorKind;
using namespace session_test;

// GoogleTest builds a new fixture object for each test, so sessions and strays left in one root
// are not seen by the next test. The store itself is not a member: a test opens it as a local,
// which is destroyed before the clock and the root.
class SessionStoreTest : public ::testing::Test {
protected:
    // Moves the store out of the result so that tests can work with a plain object. The check is
    // an EXPECT because ASSERT macros return without a value and do not compile in a function that
    // returns one.
    SessionStore open_store() {
        auto store = SessionStore::open(root_.path());
        EXPECT_TRUE(store.has_value());
        return std::move(*store);
    }
    // Returns the id alone, which is what the store's other calls and the path helpers take. Tests
    // that need the created record call create_session themselves.
    std::string make_session(SessionStore& store, std::string_view title = "t") {
        auto meta = store.create_session(title);
        EXPECT_TRUE(meta.has_value()) << meta.error().to_string();
        return meta->session_id;
    }
    fs::path root() const { return root_.path(); }

    ManualClock clock_;  // outlives every store a test opens
    TempRoot root_;
};

// ------------------------------------------------------------------ errors

TEST(SessionStoreErrorTest, DisplayTexts) {
    using E = session::SessionStoreError;
    EXPECT_EQ(E::io_text("boom").to_string(), "I/O error: boom");
    EXPECT_EQ(E::serialization("bad").to_string(), "Serialization error: bad");
    EXPECT_EQ(E::not_found("s1").to_string(), "Session not found: s1");
    EXPECT_EQ(E::unsupported_version(2).to_string(), "Unsupported session format version: 2");
    EXPECT_EQ(E::corrupted_event_log("x").to_string(), "Corrupted session event log: x");
    EXPECT_EQ(E::corrupted_metadata("y").to_string(), "Corrupted session metadata: y");
    EXPECT_EQ(E::unsafe_storage_root("z").to_string(), "Refusing unsafe storage root: z");
    // The error number supplies both parts of the text: ENOENT gives the words and the 2 in
    // parentheses.
    EXPECT_EQ(E::from_io(platform::IoError{ENOENT}).to_string(), "I/O error: No such file or directory (os error 2)");
}

// ------------------------------------------------------------------ ids

TEST(SessionStorePathsTest, OnlyPlainFolderNamesAreSessionIds) {
    struct Case {
        std::string id;
        bool safe;
    };
    // Dots are refused only as the whole names "." and "..", so "..x" passes. The last id is built
    // with an explicit length of 3; without it the string would end at the zero byte and become
    // "a", a valid name.
    const std::vector<Case> cases = {
        {"sess-1-1", true}, {"a b", true},         {"..x", true},        {"", false},         {".", false},
        {"..", false},      {"a/b", false},        {"/etc", false},      {"../x", false},     {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session::is_safe_session_id(c.id), c.safe) << c.id;
        // session_path must agree with the predicate: for a refused id it yields no path at all,
        // so a caller has nothing to open by mistake.
        EXPECT_EQ(session::session_path("/r", c.id, session::SessionFile::Folder).has_value(), c.safe) << c.id;
    }
    EXPECT_EQ(*session::session_path("/r", "s", session::SessionFile::Journal), fs::path("/r/sessions/s/events.jsonl"));
    EXPECT_EQ(*session::session_path("/r", "s", session::SessionFile::Metadata), fs::path("/r/sessions/s/metadata.json"));
    // Spelled as joining the paths would spell them, whatever the root ends with.
    for (const fs::path& root : {fs::path("/r/"), fs::path("r"), fs::path("/"), fs::path("")}) {
        // The native strings are compared because path equality works on elements and treats
        // "/r//sessions" and "/r/sessions" as equal. A doubled separator after the root "/r/"
        // shows up only in the raw text. The empty root must give the relative
        // "sessions/s/events.jsonl", with no leading slash.
        EXPECT_EQ(session::session_path(root, "s", session::SessionFile::Journal)->native(),
                  (root / "sessions" / "s" / "events.jsonl").native())
            << root;
        EXPECT_EQ(session::session_path(root, "s", session::SessionFile::Folder)->native(),
                  (root / "sessions" / "s").native())
            << root;
    }
}

// Joined to the sessions folder, these ids would name the root, the sessions folder itself or
// something nested or outside. Each operation that takes an id must answer NotFound, the same kind
// a missing session gives, and leave the disk as it was.
TEST_F(SessionStoreTest, UnsafeIdsNeverReachTheFilesystem) {
    SessionStore store = open_store();
    const std::string keep = make_session(store);
    // Lies directly in the root, where a delete that resolved ".." would take it away.
    write_file(root() / "marker", "x");
    for (const std::string id : {"", ".", "..", "../..", "a/b", "../sessions"}) {
        SCOPED_TRACE(id);
        auto del = store.delete_session(id);
        ASSERT_FALSE(del);
        EXPECT_EQ(del.error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.read_metadata(id).error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.rename_session(id, "x").error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.set_status(id, records::SessionStatus::Idle).error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.set_max_context_tokens(id, 5).error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.append_routine_event(id, "k", std::nullopt, nullptr).error().kind,
                  SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.load_events(id).error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.load_events_verified(id).error().kind, SessionStoreErrorKind::NotFound);
        EXPECT_EQ(store.set_aside_torn_tail(id).error().kind, SessionStoreErrorKind::NotFound);
        // write_metadata takes its id from the record instead of an argument, so it needs the same
        // refusal. The version is set to the supported 1, so that the version is not what gets the
        // record refused.
        records::SessionMetadata m;
        m.format_version = 1;
        m.session_id = id;
        EXPECT_EQ(store.write_metadata(m).error().kind, SessionStoreErrorKind::NotFound);
    }
    EXPECT_TRUE(fs::exists(root() / "marker"));
    EXPECT_TRUE(fs::exists(metadata_of(root(), keep)));
    // A write for ".." would have landed in the root, and one for "." or the empty id in the
    // sessions folder. Neither place may hold a record.
    EXPECT_FALSE(fs::exists(root() / "metadata.json"));
    EXPECT_FALSE(fs::exists(root() / "sessions" / "metadata.json"));
}

// ------------------------------------------------------------------ create

TEST_F(SessionStoreTest, CreateWritesPrivateFolderMetadataAndEmptyJournal) {
    SessionStore store = open_store();
    // The title goes through the same kind of derivation as a first message: the surrounding
    // spaces go and the second line is dropped.
    auto meta = store.create_session("  Fix the build\nsecond line");
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->title, "Fix the build");
    EXPECT_EQ(meta->created_at, meta->updated_at);
    EXPECT_EQ(meta->status, records::SessionStatus::Active);
    EXPECT_FALSE(meta->max_context_tokens);
    EXPECT_TRUE(meta->session_id.starts_with("sess-"));

    const std::string created = std::to_string(meta->created_at);
    // The record is compared byte for byte, which fixes the key order, the two-space indent and
    // the missing final newline. An unset max_context_tokens is left out, not written as null.
    EXPECT_EQ(read_file(metadata_of(root(), meta->session_id)),
              "{\n  \"format_version\": 1,\n  \"session_id\": \"" + meta->session_id +
                  "\",\n  \"title\": \"Fix the build\",\n  \"created_at\": " + created +
                  ",\n  \"updated_at\": " + created + ",\n  \"status\": \"active\"\n}");
    EXPECT_EQ(read_file(journal_of(root(), meta->session_id)), "");

    const fs::path folder = root() / "sessions" / meta->session_id;
    // The modes must not depend on the umask: with a common umask of 022, plain creation would
    // give 0755 for folders and 0644 for files.
    EXPECT_EQ(mode_of(root() / "sessions"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "metadata.json"), 0600u);
    EXPECT_EQ(mode_of(folder / "events.jsonl"), 0600u);
    // Nothing but the two files: the temporary metadata file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

    auto untitled = store.create_session(std::nullopt);
    ASSERT_TRUE(untitled);
    EXPECT_EQ(untitled->title, "New Chat");
}

TEST_F(SessionStoreTest, IdsOfOneProcessDifferByTheCounter) {
    SessionStore store = open_store();
    auto a = store.create_session(std::nullopt);
    auto b = store.create_session(std::nullopt);
    ASSERT_TRUE(a && b);
    // The counter is the part after the last hyphen, so "sess-1-1" gives 1. The difference of
    // exactly one holds because nothing else in the process creates a session between the two
    // calls.
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(counter(b->session_id), counter(a->session_id) + 1);
    EXPECT_NE(a->session_id, b->session_id);
}

TEST(SessionStoreTitleTest, DerivesTitlesFromTheFirstLine) {
    struct Case {
        std::string text, title;
    };
    const std::string accented(40 * 2, '\0');
    // Each é takes two bytes, so e40 is 40 characters but 80 bytes. It tells a limit counted in
    // characters from one counted in bytes; a cut after 29 bytes would also split the fifteenth
    // character.
    std::string e40;
    for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";  // é
    std::string e29;
    for (int i = 0; i < 29; ++i) e29 += "\xC3\xA9";
    // A title of up to 32 characters is kept whole; a longer one is cut to 29 and given three
    // dots, which makes 32 again. The cut falls back to a word boundary where there is one: 29
    // characters of the fox sentence end in "jumps ove", so the title stops after "jumps". Runs of
    // white space become one space, including the em space and no-break space of the last case,
    // and a blank first line gives the default title.
    const std::vector<Case> cases = {
        {"   hello world\nsecond", "hello world"},
        {"a \t  b\t\tc", "a b c"},
        {std::string(40, 'x'), std::string(29, 'x') + "..."},
        {"The quick brown fox jumps over the lazy dog again", "The quick brown fox jumps..."},
        {std::string(32, 'y'), std::string(32, 'y')},
        {std::string(33, 'y'), std::string(29, 'y') + "..."},
        {e40, e29 + "..."},
        {"", "New Chat"},
        {" \t\n ", "New Chat"},
        {"line\r\nnext", "line"},
        {"\xE2\x80\x83spaced\xC2\xA0out\xE2\x80\x83", "spaced out"},
    };
    for (const auto& c : cases) EXPECT_EQ(session::derive_session_title(c.text), c.title) << c.text;
}

// ------------------------------------------------------------------ metadata operations

TEST_F(SessionStoreTest, RenameStatusAndBudgetRewriteTheRecord) {
    SessionStore store = open_store();
    // Set before the session is created, so that created_at and the later updated_at values come
    // from the same clock and can be compared.
    store.set_clock_for_testing(&clock_);
    const std::string id = make_session(store, "first");
    auto before = store.read_metadata(id);
    ASSERT_TRUE(before);

    // Make the clock move so a changed updated_at is visible.
    clock_.advance(std::chrono::milliseconds(1));
    auto renamed = store.rename_session(id, "  spaced  ");
    ASSERT_TRUE(renamed);
    // A rename stores the title exactly as given, unlike create_session, which trims and shortens.
    EXPECT_EQ(renamed->title, "  spaced  ");
    EXPECT_GT(renamed->updated_at, before->updated_at);

    clock_.advance(std::chrono::milliseconds(1));
    auto status = store.set_status(id, records::SessionStatus::Interrupted);
    ASSERT_TRUE(status);
    EXPECT_GT(status->updated_at, renamed->updated_at);

    auto budget = store.set_max_context_tokens(id, 64000);
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->updated_at, status->updated_at);
    // Comparing the whole file shows that the three changes add up: the title, status and budget
    // are all present and created_at is still the first one. The budget, when set, is the last
    // key.
    EXPECT_EQ(read_file(metadata_of(root(), id)),
              "{\n  \"format_version\": 1,\n  \"session_id\": \"" + id + "\",\n  \"title\": \"  spaced  \",\n" +
                  "  \"created_at\": " + std::to_string(before->created_at) + ",\n  \"updated_at\": " +
                  std::to_string(status->updated_at) + ",\n  \"status\": \"interrupted\",\n" +
                  "  \"max_context_tokens\": 64000\n}");

    auto cleared = store.set_max_context_tokens(id, std::nullopt);
    ASSERT_TRUE(cleared);
    // Clearing the budget removes the key altogether, which brings the record back to the form a
    // new session has.
    EXPECT_EQ(read_file(metadata_of(root(), id)).find("max_context_tokens"), std::string::npos);
    // The record returned by a change must equal the one a later read finds on disk.
    EXPECT_EQ(*store.read_metadata(id), *cleared);

    EXPECT_EQ(store.rename_session("sess-none", "x").error().to_string(), "Session not found: sess-none");
}

// The wall clock may be set back (a time sync): a change made after it
// still leaves updated_at where the session's last change put it, as an
// append does, so the session keeps its place in the list.
TEST_F(SessionStoreTest, AChangeAfterTheClockWasSetBackNeverMovesUpdatedAtBack) {
    // One way of changing a session, run against a store, root and clock of its own so that no
    // case inherits the times of another.
    struct Case {
        const char* what;
        std::function<session::StoreResult<records::SessionMetadata>(SessionStore&, const std::string&)> change;
    };
    const Case cases[] = {
        {"rename", [](SessionStore& s, const std::string& id) { return s.rename_session(id, "renamed"); }},
        {"status",
         [](SessionStore& s, const std::string& id) { return s.set_status(id, records::SessionStatus::Interrupted); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        ManualClock clock;  // outlives the store
        auto opened = SessionStore::open(root.path());
        ASSERT_TRUE(opened);
        SessionStore& store = *opened;
        store.set_clock_for_testing(&clock);
        const std::string id = make_session(store);
        // With creation at T, the append happens at T+5 s and the clock then goes back to T+1 s.
        // The change must keep T+5 s, the later of the stored time and the clock. T+1 s is still
        // after created_at, so a guard against created_at alone would not pass.
        clock.advance(std::chrono::seconds(5));
        auto appended = store.append_routine_event(id, "k", std::nullopt, nullptr);
        ASSERT_TRUE(appended);
        clock.advance(-std::chrono::seconds(4));
        auto changed = c.change(store, id);
        ASSERT_TRUE(changed) << changed.error().to_string();
        EXPECT_EQ(changed->updated_at, appended->timestamp);
        EXPECT_EQ(store.read_metadata(id)->updated_at, appended->timestamp);
    }
}

TEST_F(SessionStoreTest, ReadMetadataRefusals) {
    SessionStore store = open_store();
    const std::string id = make_session(store);
    const fs::path file = metadata_of(root(), id);
    // Kept as the pristine text: the cases are edited from this copy, since the file itself is
    // overwritten on each pass of the loop.
    const std::string good = read_file(file);
    struct Case {
        std::string text;
        SessionStoreErrorKind kind;
        std::string display;  // empty: not checked
    };
    // Replaces the first occurrence of a piece of the good record. The piece must occur in it: if
    // find fails, replace throws std::out_of_range.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The kinds tell apart how far reading got. An unknown status or broken JSON is Serialization,
    // another version has its own kind, and a well-formed record whose id differs from its
    // folder's name is CorruptedMetadata. The byte 0xFF cannot occur in UTF-8, and such a file
    // counts as an I/O error, not as bad JSON.
    const std::vector<Case> cases = {
        {with("\"active\"", "\"paused\""), SessionStoreErrorKind::Serialization, ""},
        {with("\"format_version\": 1", "\"format_version\": 2"), SessionStoreErrorKind::UnsupportedVersion,
         "Unsupported session format version: 2"},
        {with(id, "sess-other"), SessionStoreErrorKind::CorruptedMetadata,
         "Corrupted session metadata: metadata.json of session " + id + " names session sess-other"},
        {"{", SessionStoreErrorKind::Serialization, "Serialization error: EOF while parsing an object at line 1 column 1"},
        {"\xff", SessionStoreErrorKind::Io, "I/O error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto read = store.read_metadata(id);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().kind, c.kind) << c.text;
        if (!c.display.empty()) {
            EXPECT_EQ(read.error().to_string(), c.display);
        }
        // A record that cannot be read is never rewritten.
        EXPECT_FALSE(store.rename_session(id, "x"));
        EXPECT_EQ(read_file(file), c.text);
    }
    // Unknown keys are passed over, even when their value nests an array, an object and a null, so
    // an added field does not make a record unreadable.
    write_file(file, with("\"status\"", "\"extra\": [1, {\"a\": null}],\n  \"status\""));
    EXPECT_TRUE(store.read_metadata(id));
    EXPECT_EQ(store.read_metadata("sess-missing").error().kind, SessionStoreErrorKind::NotFound);
}

// Only real folders are sessions: links (to a folder, to a file, dangling)
// and files are passed over, whatever type the folder's listing gives.
TEST_F(SessionStoreTest, SessionFoldersAreRealFoldersOnly) {
    const fs::path sessions = root() / "sessions";
    fs::create_directories(sessions / "real");
    fs::create_directory(root() / "outside");
    write_file(root() / "outside" / "file", "x");
    write_file(sessions / "file", "x");
    fs::create_directory_symlink(root() / "outside", sessions / "link-to-folder");
    // This link leads to a genuine session folder; following it would list the same session twice
    // under two names.
    fs::create_directory_symlink(sessions / "real", sessions / "link-to-session");
    fs::create_symlink(root() / "outside" / "file", sessions / "link-to-file");
    fs::create_symlink(root() / "missing", sessions / "dangling");

    const auto names = session::session_folder_names(root());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"real"}));
    for (const fs::directory_entry& entry : fs::directory_iterator(sessions)) {
        SCOPED_TRACE(entry.path().string());
        std::error_code ec;
        // An entry made from its path takes its type from its own status.
        const fs::directory_entry fresh(entry.path());
        // Both entries must give the same answer: the one from the iterator may carry a type taken
        // from the listing, while the one built from a path has to look it up.
        EXPECT_EQ(session::is_real_folder(entry, ec), entry.path().filename() == "real");
        // No error is reported even for the dangling link, because the link itself is examined and
        // not its missing target.
        EXPECT_FALSE(ec);
        EXPECT_EQ(session::is_real_folder(fresh, ec), entry.path().filename() == "real");
        EXPECT_FALSE(ec);
    }
}

TEST_F(SessionStoreTest, ListsNewestFirstAndPassesOverStrays) {
    SessionStore store = open_store();
    store.set_clock_for_testing(&clock_);
    // fs::remove takes away a folder only when it is empty, so this also shows that opening a
    // store creates the sessions folder with nothing in it. A missing sessions folder then lists
    // as no sessions, not as an error.
    EXPECT_TRUE(fs::remove(root() / "sessions"));
    auto empty = store.list_sessions();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    const std::string older = make_session(store, "older");
    clock_.advance(std::chrono::milliseconds(1));
    const std::string newer = make_session(store, "newer");
    const fs::path sessions = root() / "sessions";
    // From here on the folder holds a file, a folder without a record, a link and a record of an
    // unsupported version. None of them may appear in the list or make it fail, and the high
    // updated_at of the version 2 record must not bring it in.
    write_file(sessions / "stray-file", "x");
    fs::create_directory(sessions / "no-metadata");
    fs::create_directory_symlink(sessions / older, sessions / "link");
    fs::create_directory(sessions / "v2");
    write_file(sessions / "v2" / "metadata.json",
               R"({"format_version":2,"session_id":"v2","title":"t","created_at":1,"updated_at":99999999999999,"status":"idle"})");

    // Lists afresh on each call, so each expectation sees the records as they are on disk at that
    // point.
    auto ids = [&] {
        std::vector<std::string> out;
        auto listed = store.list_sessions();
        EXPECT_TRUE(listed);
        for (const auto& m : *listed) out.push_back(m.session_id);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{newer, older}));

    // The append moves updated_at of the older session past that of the newer one, so their places
    // swap. The budget change below must not swap them back.
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(store.append_routine_event(older, "k", std::nullopt, nullptr));
    EXPECT_EQ(ids(), (std::vector<std::string>{older, newer}));
    ASSERT_TRUE(store.set_max_context_tokens(newer, 10));
    EXPECT_EQ(ids(), (std::vector<std::string>{older, newer}));
}

TEST_F(SessionStoreTest, DeleteRemovesTheFolderOnly) {
    SessionStore store = open_store();
    const std::string gone = make_session(store);
    const std::string kept = make_session(store);
    // Gives the journal some content, so the delete has to remove a folder whose files are not all
    // empty.
    ASSERT_TRUE(store.append_routine_event(gone, "k", std::nullopt, nullptr));
    // A symbolic link named like a session is removed, never followed.
    fs::create_directory(root() / "outside");
    write_file(root() / "outside" / "precious", "x");
    fs::create_directory_symlink(root() / "outside", root() / "sessions" / "linked");

    EXPECT_TRUE(store.delete_session(gone));
    EXPECT_TRUE(store.delete_session("linked"));
    // Deleting a well-formed id that has no folder succeeds, so a delete can be repeated. This
    // differs from an unsafe id, which is refused as NotFound.
    EXPECT_TRUE(store.delete_session("sess-never-existed"));
    EXPECT_FALSE(fs::exists(root() / "sessions" / gone));
    // fs::exists follows links, so this alone would also be false for a link whose target was
    // deleted. Together with the next check, which finds the target's file intact, it shows that
    // the link itself is gone.
    EXPECT_FALSE(fs::exists(root() / "sessions" / "linked"));
    EXPECT_TRUE(fs::exists(root() / "outside" / "precious"));
    EXPECT_TRUE(store.read_metadata(kept));
    EXPECT_EQ(store.read_metadata(gone).error().kind, SessionStoreErrorKind::NotFound);
}

// Two threads append, one sets the budget and one renames, all on the same session. Each of these
// changes is a read, an edit and a rewrite of the one record, so they must exclude one another for
// no field to be lost.
TEST_F(SessionStoreTest, ConcurrentMetadataChangesNeverTearOrLoseTheRecord) {
    SessionStore store = open_store();
    const std::string id = make_session(store);
    constexpr int kRounds = 60;
    // The threads record their results in atomics, and the assertions on them run after the joins.
    std::atomic<bool> failed{false};
    std::atomic<int> lost{0};
    std::atomic<std::size_t> appended{0};
    std::vector<std::thread> threads;
    // Appends rewrite the record for its timestamp; done from a stale copy
    // they would undo the changes made meanwhile by the other threads.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!store.append_routine_event(id, "k", std::nullopt, nullptr)) failed = true;
                ++appended;
            }
        });
    }
    // This thread is the only writer of the budget, so a read straight after its own write must
    // show the value just set. Any other value means that another thread wrote back a stale copy,
    // and it is counted as lost.
    threads.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            if (!store.set_max_context_tokens(id, i)) failed = true;
            auto now = store.read_metadata(id);
            if (!now) failed = true;
            else if (now->max_context_tokens != static_cast<std::uint64_t>(i)) ++lost;
        }
    });
    // The same check for the title, which no other thread changes. An append or a budget change
    // that carried an old title back would show here.
    threads.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            const std::string title = "title-" + std::to_string(i);
            if (!store.rename_session(id, title)) failed = true;
            auto now = store.read_metadata(id);
            if (!now) failed = true;
            else if (now->title != title) ++lost;
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(lost.load(), 0);
    auto meta = store.read_metadata(id);
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->title, "title-" + std::to_string(kRounds));
    EXPECT_EQ(meta->max_context_tokens, static_cast<std::uint64_t>(kRounds));
    // Temporary files must all have been renamed into place; a leftover would mean that a rewrite
    // stopped halfway.
    for (const auto& entry : fs::directory_iterator(root() / "sessions" / id)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("metadata.json.tmp")) << entry.path();
    }
    auto events = store.load_events_verified(id);
    ASSERT_TRUE(events);
    // Two threads of 60 rounds make 120 appends, and the verified load must find each of them as
    // an event of its own.
    EXPECT_EQ(events->size(), appended.load());
}

// ------------------------------------------------------------------ storage root

TEST(SessionStoreRootTest, DefaultRootFollowsTmpdir) {
    const char* saved = std::getenv("TMPDIR");
    // Copied because the text getenv points to may change once setenv is called. After that, the
    // pointer serves only to tell whether the variable was set at all.
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(session::default_storage_root(), fs::path("/some/where/moradel_zaver_storage"));
    ::setenv("TMPDIR", "", 1);
    // An empty TMPDIR counts as unset and falls back to /tmp; otherwise the root would become a
    // relative path.
    EXPECT_EQ(session::default_storage_root(), fs::path("/tmp/moradel_zaver_storage"));
    if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(SessionStoreRootTest, SharedTemporaryRootMustBePrivate) {
    TempRoot base;
    const fs::path root = base.path() / "moradel_zaver_storage";

    // Absent: created owner-only and accepted.
    ASSERT_TRUE(session::check_private_storage_root(root));
    EXPECT_EQ(mode_of(root), 0700u);

    ::chmod(root.c_str(), 0770);
    auto group = session::check_private_storage_root(root);
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().to_string(), "Refusing unsafe storage root: " + root.string() + " is writable by group or others");
    ::chmod(root.c_str(), 0702);
    EXPECT_FALSE(session::check_private_storage_root(root));
    ::chmod(root.c_str(), 0755);
    // Only write access for others is refused. Mode 0755 lets them read the folder, and it is
    // accepted.
    EXPECT_TRUE(session::check_private_storage_root(root));

    // Giving a folder to another user takes root rights, so this part is skipped in an ordinary
    // run. The mode is still the accepted 0755, which leaves the owner as the reason for the
    // refusal.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
        auto foreign = session::check_private_storage_root(root);
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().kind, SessionStoreErrorKind::UnsafeStorageRoot);
        EXPECT_NE(foreign.error().detail.find("owned by another user"), std::string::npos);
    }
    // Clears the path so that a link can take the place of the folder under the same name.
    fs::remove_all(root);

    fs::create_directory(base.path() / "elsewhere");
    fs::create_directory_symlink(base.path() / "elsewhere", root);
    auto link = session::check_private_storage_root(root);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().to_string(), "Refusing unsafe storage root: " + root.string() + " is a symbolic link");

    // The constructors apply the check to the default root.
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    auto store = SessionStore::open(session::default_storage_root());
    // Names the same folder with an extra "." and a trailing slash. The slash makes a path lookup
    // go through the link, and a plain text comparison would not recognise the default root, yet
    // the refusal must be the same.
    auto spelled_otherwise = SessionStore::new_durable(base.path() / "." / "moradel_zaver_storage/");
    // TMPDIR is put back before the assertions, since a failing ASSERT returns at once and would
    // leave the changed value to later tests.
    if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, SessionStoreErrorKind::UnsafeStorageRoot);
    ASSERT_FALSE(spelled_otherwise);
    EXPECT_EQ(spelled_otherwise.error().kind, SessionStoreErrorKind::UnsafeStorageRoot);
    // The refusal must come before any folder is made, or the sessions folder would appear behind
    // the link.
    EXPECT_FALSE(fs::exists(base.path() / "elsewhere" / "sessions"));
}

// A store opened for reading makes nothing: a missing root stays missing
// and holds no session, while a root open() refuses is still refused.
TEST(SessionStoreRootTest, ReadOnlyStoreMakesNothing) {
    TempRoot base;
    // One root is missing together with its parent, the other exists but is empty. Both must open,
    // and a lookup in either gives NotFound, not an I/O error about the missing folders.
    for (const fs::path& root : {base.path() / "absent" / "root", base.path() / "empty"}) {
        SCOPED_TRACE(root);
        if (root.filename() == "empty") fs::create_directory(root);
        const auto before = fs::exists(root);
        auto store = SessionStore::from_root(root);
        ASSERT_TRUE(store) << store.error().to_string();
        auto read = store->load_events("s1");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "Session not found: s1");
        EXPECT_EQ(fs::exists(root), before);
        EXPECT_FALSE(fs::exists(root / "sessions"));
    }
    EXPECT_FALSE(fs::exists(base.path() / "absent"));

    write_file(base.path() / "file", "x");
    auto through_file = SessionStore::from_root(base.path() / "file");
    auto opened_through_file = SessionStore::open(base.path() / "file");
    ASSERT_FALSE(through_file);
    ASSERT_FALSE(opened_through_file);
    // Opening for reading must report a file in the place of the root exactly as a full open does,
    // not treat it as an absent root.
    EXPECT_EQ(through_file.error(), opened_through_file.error());

    // The default root: absent, it is not made; a link there is refused.
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    auto absent_default = SessionStore::from_root(session::default_storage_root());
    // Taken now because default_storage_root reads TMPDIR when called, and because the link made
    // below would make fs::exists true, as it follows links.
    const bool made = fs::exists(session::default_storage_root());
    fs::create_directory(base.path() / "elsewhere");
    fs::create_directory_symlink(base.path() / "elsewhere", session::default_storage_root());
    auto linked_default = SessionStore::from_root(base.path() / "moradel_zaver_storage/");
    if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(absent_default);
    EXPECT_FALSE(made);
    ASSERT_FALSE(linked_default);
    EXPECT_EQ(linked_default.error().kind, SessionStoreErrorKind::UnsafeStorageRoot);
}

TEST(SessionStoreRootTest, ConstructorsCreatePrivateFolders) {
    TempRoot base;
    // Two missing levels, so that the parent made on the way is checked as well: it must be as
    // private as the root itself.
    const fs::path root = base.path() / "a" / "b";
    auto routine = SessionStore::open(root);
    ASSERT_TRUE(routine);
    EXPECT_FALSE(routine->durable_sync());
    EXPECT_EQ(mode_of(base.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "sessions"), 0700u);
    // Opens the same root again while the first store is still alive. Existing folders are
    // accepted, and the two stores differ in their sync setting.
    auto durable = SessionStore::new_durable(root);
    ASSERT_TRUE(durable);
    EXPECT_TRUE(durable->durable_sync());
    EXPECT_TRUE(SessionStore::from_root(root));

    write_file(base.path() / "file", "x");
    auto blocked = SessionStore::open(base.path() / "file");
    ASSERT_FALSE(blocked);
    // A file where the root should be is a plain I/O error; UnsafeStorageRoot is kept for roots
    // that the privacy check turns down.
    EXPECT_EQ(blocked.error().kind, SessionStoreErrorKind::Io);
}

}  // namespace
