// The sweep of the managed attachments folder: which files go, which stay,
// and that any doubt about what is referenced keeps everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.hpp"
#include "session/attachment_cleanup.hpp"
#include "session/store.hpp"
#include "support/journal_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using session::AttachmentAge;
using session::ReferencedAttachments;

// Ages are counted in seconds. The 64-bit type carries over into products such as `400 * kDay`,
// which is 34,560,000.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// Three different ids, so that files with the same extension can lie side by side in one folder
// without overwriting each other.
constexpr std::string_view kUuidA = "0f8fad5b-d9cb-469f-a165-70e67e9a7e2d";
constexpr std::string_view kUuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kUuidC = "16fd2706-8baf-433b-82eb-8c7fada847da";

// This only joins the two parts and checks nothing. Tests also pass `PNG` or `tar.gz` to get names
// that the sweep must not take for managed ones.
std::string managed(std::string_view uuid, std::string_view extension) {
    return std::string(uuid) + "." + std::string(extension);
}
// The leading dot and the suffix both belong to the pattern. With a 36-character id the name has 1
// + 36 + 10 = 47 characters.
std::string upload(std::string_view uuid) { return "." + std::string(uuid) + ".uploading"; }

// ---------------------------------------------------------------- names

TEST(SessionAttachmentNames, ManagedAndUploadPatterns) {
    // Each name is put to both predicates, so a row also shows that a name of one kind is not
    // taken for the other. No row expects true twice.
    struct Case {
        std::string name;
        bool managed;
        bool upload;
    };
    const std::string uuid(kUuidA);
    // The last row has the 47 characters of a real upload name, but made up as 1 + 35 + 11: one
    // digit is dropped from the id and one letter added to the suffix. A check of the length alone
    // would accept it.
    const std::vector<Case> cases = {
        {uuid + ".pdf", true, false},
        {uuid + ".jpeg", true, false},
        {uuid + ".webp", true, false},
        {uuid + ".md", true, false},
        {"0F8FAD5B-D9CB-469F-A165-70E67E9A7E2D.png", true, false},  // upper-case hex
        {"0f8FAD5b-d9cb-469f-A165-70e67e9a7e2d.png", true, false},  // mixed-case hex
        {uuid + ".PNG", false, false},                              // extension case matters
        {uuid + ".Jpg", false, false},
        {uuid + ".tar.gz", false, false},  // double extension
        {uuid + ".pdf.bak", false, false},
        {uuid + ".exe", false, false},
        {uuid + ".", false, false},
        {uuid, false, false},
        {"0f8fad5b-d9cb-469f-a165-70e67e9a7e2.pdf", false, false},   // one digit short
        {"0f8fad5bd-9cb-469f-a165-70e67e9a7e2d.pdf", false, false},  // dash misplaced
        {"0f8fad5g-d9cb-469f-a165-70e67e9a7e2d.pdf", false, false},  // not hex
        {"notes.txt", false, false},
        {"", false, false},
        {"." + uuid + ".uploading", false, true},
        {"." + std::string("0F8FAD5B-D9CB-469F-A165-70E67E9A7E2D") + ".uploading", false, true},
        {uuid + ".uploading", false, false},              // no leading dot
        {"." + uuid + ".UPLOADING", false, false},        // suffix case matters
        {"." + uuid + ".uploading.pdf", false, false},    // 51 characters
        {"." + uuid + "x.uploading", false, false},       // 48 characters
        {".0f8fad5b-d9cb-469f-a165-70e67e9a7e2.uploadingx", false, false},  // 47, wrong shape
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session::is_managed_attachment_file_name(c.name), c.managed) << c.name;
        EXPECT_EQ(session::is_temporary_upload_file_name(c.name), c.upload) << c.name;
    }
}

// ---------------------------------------------------------------- references

TEST(SessionAttachmentReferences, CollectsManagedNamesAtAnyDepth) {
    const std::string a = managed(kUuidA, "pdf");
    const std::string b = managed(kUuidB, "png");
    const std::string c = managed(kUuidC, "txt");
    struct Case {
        std::string name;
        std::string payload;
        ReferencedAttachments expected;
    };
    // A name counts only as a text directly under the key `file_reference`, and only when it has
    // the managed form. Lists and objects are walked through on the way, including an object that
    // itself stands under `file_reference`. The quoted payload near the end is a valid name with
    // no key above it, so it yields nothing.
    const std::vector<Case> cases = {
        {"top level", R"({"file_reference":")" + a + R"("})", {a}},
        {"nested in a list inside a member",
         R"({"request":{"attachments":[{"id":"x","file_reference":")" + a + R"("},{"file_reference":")" + b +
             R"("}]}})",
         {a, b}},
        {"top-level array", R"([[{"file_reference":")" + c + R"("}]])", {c}},
        {"object under file_reference is walked too", R"({"file_reference":{"file_reference":")" + a + R"("}})", {a}},
        {"number adds nothing", R"({"file_reference":42})", {}},
        {"ordinary name adds nothing", R"({"file_reference":"report.txt"})", {}},
        {"upload name adds nothing", R"({"file_reference":")" + upload(kUuidA) + R"("})", {}},
        {"other key names add nothing", R"({"file":")" + a + R"(","reference":")" + b + R"("})", {}},
        {"a bare string is not a reference", "\"" + a + "\"", {}},
        {"scalars", "null", {}},
    };
    // Inside the loop `c` is the row and hides the file name `c` from above, which by now has been
    // copied into the table.
    for (const Case& c : cases) {
        auto value = json::parse_value(c.payload);
        // ASSERT is needed here, since the next step dereferences the parsed value.
        ASSERT_TRUE(value.has_value()) << c.name;
        // The collector adds to the set it is given, so each row needs a fresh one or it would
        // inherit the names of earlier rows.
        ReferencedAttachments found;
        session::collect_attachment_file_references(*value, found);
        EXPECT_EQ(found, c.expected) << c.name;
    }
}

TEST(SessionAttachmentReferences, AddsToWhatIsAlreadyThere) {
    const std::string a = managed(kUuidA, "pdf");
    const std::string b = managed(kUuidB, "png");
    // `a` is in the set beforehand and does not occur in the payload. Finding it afterwards proves
    // that the collector does not clear its output, which is what allows one set to be filled from
    // many payloads.
    ReferencedAttachments found{a};
    auto value = json::parse_value(R"({"file_reference":")" + b + R"("})");
    ASSERT_TRUE(value.has_value());
    session::collect_attachment_file_references(*value, found);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(found, (ReferencedAttachments{a, b}));
}

// ---------------------------------------------------------------- the sweep

class SessionAttachmentCleanup : public ::testing::Test {
protected:
    // Being the first member, this is destroyed last, after the store that works inside the
    // folder.
    test_support::TempDir temp_{"vez-attachments-test"};

    // A failed ASSERT in here makes the framework skip the test body. TearDown still runs then,
    // and resetting an optional that was never filled does nothing.
    void SetUp() override {
        root_ = temp_.path();
        auto store = session::SessionStore::open(root_);
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        store_.emplace(std::move(*store));
        attachments_ = root_ / "attachments";
        // The sweep tests place their files straight into this folder. The call also accepts a
        // folder that already exists.
        fs::create_directory(attachments_);
    }
    void TearDown() override {
        store_.reset();
    }

    // Usable only between a successful SetUp and TearDown; outside that span the optional is
    // empty.
    session::SessionStore& store() { return *store_; }

    // A file in `folder` whose modification time lies `age_seconds` in the
    // past (in the future when negative).
    static fs::path put_file(const fs::path& folder, const std::string& name, std::int64_t age_seconds) {
        const fs::path path = folder / name;
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement. The age must be set after that, because a later write would move the
        // modification time back to the present.
        std::ofstream(path, std::ios::binary) << "content";
        set_age(path, age_seconds);
        return path;
    }
    fs::path put_attachment(const std::string& name, std::int64_t age_seconds) {
        return put_file(attachments_, name, age_seconds);
    }
    // The function returns void because ASSERT needs that. A failure leaves only this helper, and
    // the calling test goes on with the failure recorded.
    static void set_age(const fs::path& path, std::int64_t age_seconds) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The nanoseconds are set to zero, so the file is as old as asked or up to a second older.
        // At clock time 1000.7 an age of 100 gives the time 900.0, which is 100.7 seconds ago. A
        // negative age lands in the future.
        const timespec when{now.tv_sec - age_seconds, 0};
        const timespec times[2] = {when, when};
        // With AT_SYMLINK_NOFOLLOW a link would get the new time itself, rather than the file it
        // points to.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // A session whose journal refers to each of `files` in one event.
    std::string session_referring_to(const std::vector<std::string>& files) {
        // EXPECT is used throughout this helper because ASSERT cannot stand in a function that
        // returns a value.
        auto meta = store().create_session("attachments");
        EXPECT_TRUE(meta.has_value());
        // Each file gets an event of its own, with the name nested in a list, so the references
        // are spread over several journal entries. An empty list appends nothing, yet the session
        // and its folder still exist.
        for (const std::string& file : files) {
            auto payload = json::parse_value(R"({"attachments":[{"file_reference":")" + file + R"("}]})");
            EXPECT_TRUE(payload.has_value());
            auto appended = store().append_routine_event(meta->session_id, "user_message", "turn-1", std::move(*payload));
            EXPECT_TRUE(appended.has_value()) << appended.error().to_string();
        }
        return meta->session_id;
    }

    // The tests reach through this path to damage or delete `metadata.json` and `events.jsonl`
    // behind the store's back.
    fs::path session_folder(const std::string& id) const { return root_ / "sessions" / id; }

    // symlink_status looks at the link itself. Plain exists(path) would follow it and report a
    // dangling link as gone, although it is still there. The error code keeps a failed lookup from
    // throwing; it then counts as not present.
    static bool present(const fs::path& path) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
    }

    fs::path root_;
    fs::path attachments_;
    // Optional because the store can only be made once the root is known, in SetUp.
    std::optional<session::SessionStore> store_;
};

TEST_F(SessionAttachmentCleanup, RemovesOnlyWhatTheRulesAllow) {
    struct Entry {
        std::string name;
        std::int64_t age_seconds;
        bool referenced;
        bool kept;
    };
    // The ages sit on both sides of two separate limits: a managed file stays at 179 days and goes
    // at 181, an upload stays at 23 hours and goes at 25. All names differ, so each row has a file
    // of its own. Three rows expect removal: the old unreferenced PDF, the upper-case name and the
    // stale upload.
    const std::vector<Entry> table = {
        {managed(kUuidA, "pdf"), 181 * kDay, false, false},                    // unreferenced and old
        {managed(kUuidB, "pdf"), 179 * kDay, false, true},                     // too young
        {managed(kUuidC, "pdf"), 181 * kDay, true, true},                      // referenced
        {"0F8FAD5B-D9CB-469F-A165-70E67E9A7E2D.json", 400 * kDay, false, false},  // upper-case hex is managed
        {managed(kUuidA, "PNG"), 400 * kDay, false, true},                     // not a managed name
        {managed(kUuidB, "tar.gz"), 400 * kDay, false, true},
        {"notes.txt", 400 * kDay, false, true},
        {managed(kUuidB, "png"), -30 * kDay, false, true},                     // modified in the future: age 0
        {upload(kUuidA), 25 * kHour, true, false},                             // stale upload, even when referenced
        {upload(kUuidB), 23 * kHour, false, true},                             // upload in progress
        {upload(kUuidC), -2 * kDay, false, true},                              // upload dated in the future
    };
    // Two names end up here, one managed and one upload. Only the managed one gains protection
    // from it, since upload names are not collected as references.
    std::vector<std::string> referenced;
    for (const Entry& e : table) {
        put_attachment(e.name, e.age_seconds);
        if (e.referenced) referenced.push_back(e.name);
    }
    session_referring_to(referenced);

    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();

    // The count comes from the table, so the number the sweep reports is checked as well as the
    // state of the folder. A sweep that deleted the right files but counted wrongly would still
    // fail.
    std::size_t expected_removed = 0;
    for (const Entry& e : table) {
        EXPECT_EQ(present(attachments_ / e.name), e.kept) << e.name;
        if (!e.kept) ++expected_removed;
    }
    EXPECT_EQ(*removed, expected_removed);
}

TEST_F(SessionAttachmentCleanup, WithNothingReferencedEveryOldManagedFileGoes) {
    // The three extensions differ so that the removal does not hang on one file type. All the
    // files are 200 days old, past the limit.
    const std::vector<std::string> names = {managed(kUuidA, "pdf"), managed(kUuidB, "md"), managed(kUuidC, "yaml")};
    for (const std::string& name : names) put_attachment(name, 200 * kDay);
    session_referring_to({});  // a session with an empty journal

    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, names.size());
    EXPECT_TRUE(fs::is_empty(attachments_));
}

TEST_F(SessionAttachmentCleanup, MinimumAgeIsComparedToTheNanosecond) {
    const std::string name = managed(kUuidA, "pdf");
    // The real age is 100 seconds plus a fraction, say 100.4. A comparison in whole seconds would
    // find 100 not below 100 and remove the file; with nanoseconds, 100.4 is below 100.999999999
    // and it stays.
    put_attachment(name, 100);
    // Younger than 100 s and a bit: kept. Then with a lower bound: removed.
    auto kept = session::prune_orphaned_attachments(root_, {}, AttachmentAge{100, 999'999'999});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, 0u);
    EXPECT_TRUE(present(attachments_ / name));
    // This needs the file that the first call left in place. A bound of 99 seconds lies below its
    // age whatever the fraction is.
    auto removed = session::prune_orphaned_attachments(root_, {}, AttachmentAge{99, 0});
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(present(attachments_ / name));
}

TEST_F(SessionAttachmentCleanup, StaleUploadGoesEvenWhenItsNameIsInTheSet) {
    const std::string name = upload(kUuidA);
    put_attachment(name, 25 * kHour);
    // Gathering drops upload names, so a full cleanup never hands one over in the set. Calling the
    // pruning step directly is how this test gets the name in there.
    auto removed = session::prune_orphaned_attachments(root_, {name}, session::kManagedAttachmentMinimumAge);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(present(attachments_ / name));
}

// A session whose metadata cannot be read is not listed, but its folder and
// journal are still there; it must keep protecting its files.
TEST_F(SessionAttachmentCleanup, SessionWithUnreadableMetadataKeepsItsAttachments) {
    const std::string name = managed(kUuidA, "pdf");
    put_attachment(name, 365 * kDay);
    const std::string id = session_referring_to({name});
    // The session must first be created properly, so that its journal holds the reference. Only
    // then is the metadata overwritten, and the journal stays as it was.
    std::ofstream(session_folder(id) / "metadata.json", std::ios::trunc) << "{ not json";

    auto listed = store().list_sessions();
    ASSERT_TRUE(listed.has_value());
    // This secures the premise: the session has dropped out of the list. If the file survives
    // below, its protection must come from the session folder and not from the listing.
    EXPECT_TRUE(listed->empty());

    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(present(attachments_ / name));
}

TEST_F(SessionAttachmentCleanup, SessionFolderWithoutJournalRefersToNothing) {
    const std::string name = managed(kUuidA, "pdf");
    put_attachment(name, 365 * kDay);
    const std::string id = session_referring_to({});
    // Two kinds of folder without a journal are set up: a real session that lost its file, and a
    // folder that never had one. Neither counts as unreadable, so the old attachment goes. A
    // journal that exists but cannot be read stops the sweep instead.
    fs::remove(session_folder(id) / "events.jsonl");
    fs::create_directory(root_ / "sessions" / "empty-folder");

    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, 1u);
}

TEST_F(SessionAttachmentCleanup, NoSessionsFolderMeansNothingIsReferenced) {
    // The folder is taken away after the store was opened, so the sweep meets the gap while
    // running. It has to treat this as an empty set of references and not as an error.
    fs::remove_all(root_ / "sessions");
    const std::string name = managed(kUuidA, "pdf");
    put_attachment(name, 365 * kDay);
    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, 1u);
}

// When any journal cannot be read in full, a reference may be hiding in it:
// nothing is removed, not even a stale upload, and the reason comes back.
TEST_F(SessionAttachmentCleanup, UnreadableJournalKeepsEverything) {
    using Kind = session::SessionStoreErrorKind;
    struct Damage {
        std::string name;
        Kind error;
        // The lambdas capture nothing, which lets them convert to a plain function pointer. Each
        // receives the path of the journal to spoil.
        void (*apply)(const fs::path& journal);
    };
    // Bad content is reported as CorruptedEventLog, while a path that cannot be read as a file is
    // reported as Io.
    const std::vector<Damage> damages = {
        {"invalid JSON line", Kind::CorruptedEventLog,
         [](const fs::path& journal) { std::ofstream(journal, std::ios::app) << "{\"seq_num\":\n"; }},
        {"bytes that are not UTF-8", Kind::CorruptedEventLog,
         [](const fs::path& journal) { std::ofstream(journal, std::ios::app) << "\xff\xfe\n"; }},
        {"a folder in place of the journal", Kind::Io,
         [](const fs::path& journal) {
             // The folder has to take the journal's place. Removing the file alone would produce a
             // session without a journal, which merely refers to nothing and would let the sweep
             // go ahead.
             fs::remove(journal);
             fs::create_directory(journal);
         }},
        {"another session's record", Kind::CorruptedEventLog,
         [](const fs::path& journal) {
             // Truncating leaves a single well-formed record, so the foreign session id is the
             // only thing wrong with this journal.
             std::ofstream(journal, std::ios::trunc)
                 << test_support::journal_line({.session_id = "someone-else", .timestamp = 1}) << "\n";
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string old_managed = managed(kUuidA, "pdf");
        const std::string stale_upload = upload(kUuidB);
        // Both files are unreferenced and past their limits, so an ordinary sweep would remove
        // them. That they stay can only be due to the damaged journal.
        put_attachment(old_managed, 365 * kDay);
        put_attachment(stale_upload, 3 * kDay);
        session_referring_to({managed(kUuidC, "png")});  // a readable neighbour
        const std::string damaged = session_referring_to({});
        // The damage comes last, once the store has finished writing both sessions.
        damage.apply(session_folder(damaged) / "events.jsonl");

        auto result = session::clean_up_managed_attachments(store());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, damage.error) << result.error().to_string();
        EXPECT_TRUE(present(attachments_ / old_managed));
        EXPECT_TRUE(present(attachments_ / stale_upload));

        // All sessions are cleared between rounds. A spoiled journal left over from one round
        // would make the next sweep fail too, perhaps with the wrong kind of error. The
        // attachments may remain, since the next round writes them anew.
        fs::remove_all(root_ / "sessions");
        fs::create_directory(root_ / "sessions");
    }
}

TEST_F(SessionAttachmentCleanup, GatheringReadsEverySessionFolder) {
    const std::string a = managed(kUuidA, "pdf");
    const std::string b = managed(kUuidB, "png");
    const std::string listed = session_referring_to({a});
    const std::string unlisted = session_referring_to({b});
    // Here the metadata is missing altogether, not just garbled. The reference to `b` must still
    // be found, because the journal is read from the folder.
    fs::remove(session_folder(unlisted) / "metadata.json");

    auto referenced = session::gather_attachment_references(store());
    ASSERT_TRUE(referenced.has_value()) << referenced.error().to_string();
    EXPECT_EQ(*referenced, (ReferencedAttachments{a, b}));
}

TEST_F(SessionAttachmentCleanup, LinksAndFoldersInsideAreNeverTouched) {
    // An old unreferenced managed file outside the folder, reachable only
    // through a link named like a managed file.
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    // The target is old and has a managed name, so it would be fit for removal if it lay in the
    // attachments folder itself.
    const fs::path target = put_file(outside, managed(kUuidA, "pdf"), 365 * kDay);
    // The links bear names of the managed and the upload form, so their names are not what spares
    // them. One of them points nowhere, which covers the case where following the link fails.
    const fs::path link = attachments_ / managed(kUuidB, "pdf");
    fs::create_symlink(target, link);
    const fs::path dangling = attachments_ / managed(kUuidC, "pdf");
    fs::create_symlink(root_ / "missing", dangling);
    const fs::path upload_link = attachments_ / upload(kUuidA);
    fs::create_symlink(target, upload_link);
    // The folder is named like a managed file and holds an old, unreferenced one. A sweep that
    // went down into subfolders would delete it.
    const fs::path folder = attachments_ / managed(kUuidC, "png");
    fs::create_directory(folder);
    put_file(folder, managed(kUuidA, "png"), 365 * kDay);

    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(present(target));
    EXPECT_TRUE(present(link));
    EXPECT_TRUE(present(dangling));
    EXPECT_TRUE(present(upload_link));
    EXPECT_TRUE(present(folder / managed(kUuidA, "png")));
}

TEST_F(SessionAttachmentCleanup, AttachmentsFolderThatIsALinkIsLeftAlone) {
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path victim = put_file(elsewhere, managed(kUuidA, "pdf"), 365 * kDay);
    // This works because the folder is still empty; fs::remove refuses a folder with content. The
    // link then takes over the same path, and following it would expose an old unreferenced file.
    fs::remove(attachments_);
    fs::create_directory_symlink(elsewhere, attachments_);

    auto removed = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(present(victim));
}

TEST_F(SessionAttachmentCleanup, MissingOrNonFolderAttachmentsRemoveNothing) {
    fs::remove(attachments_);
    auto missing = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    EXPECT_EQ(*missing, 0u);

    // The path is free after the first half, so this creates a regular file there. Both states
    // count as success with nothing removed, and the file itself must survive.
    std::ofstream(attachments_) << "a file, not a folder";
    auto file = session::clean_up_managed_attachments(store());
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    EXPECT_EQ(*file, 0u);
    EXPECT_TRUE(present(attachments_));
}

TEST_F(SessionAttachmentCleanup, FailureToLookAtTheFolderIsAnIoError) {
    // A storage root whose "attachments" lies below a regular file cannot be
    // looked at; that is an error, not an empty folder.
    const fs::path file_root = root_ / "plain-file";
    std::ofstream(file_root) << "x";
    // On POSIX a path below a regular file fails with ENOTDIR, not with ENOENT as for a missing
    // entry. This separates the case from the missing folder in the test before, which is a normal
    // result of zero.
    auto result = session::prune_orphaned_attachments(file_root / "nested", {}, session::kManagedAttachmentMinimumAge);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, session::SessionStoreErrorKind::Io);
    // Only the start of the message is fixed here; the rest may vary with the cause.
    EXPECT_TRUE(result.error().to_string().starts_with("I/O error: ")) << result.error().to_string();
}

}  // namespace
