// A measurement, not a check (disabled, so ctest never runs it): how many
// attachment references reach the model with the bytes of a file outside
// the storage root while another process keeps swapping the managed
// attachments folder for a link to an outside folder holding files of the
// same names. Each reference describes the outside file, so only outside
// bytes could pass verification; every turn that reaches the model is
// examined for them.
//
//   build/debug/tests/e2e_tests --gtest_also_run_disabled_tests --gtest_filter='AttachmentSwapRace.*'
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e/turn_agent.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/sha256_hex.hpp"
#include "support/swapped_folder.hpp"

namespace {

namespace fs = std::filesystem;

struct Tally {
    int references = 0;
    int refused = 0;
    int reached_model = 0;
    int outside_bytes = 0;
};

std::string reference_json(const std::string& mime, const std::string& stored, const std::string& content) {
    return R"({"id":"a1","filename":")" + stored + R"(","mime_type":")" + mime + R"(","file_reference":")" + stored +
           R"(","file_size":)" + std::to_string(content.size()) + R"(,"checksum_sha256":")" +
           test_support::sha256_hex(content) + R"("})";
}

// `count` one-attachment turns, each naming the outside content.
Tally race(e2e::TurnAgent& agent, const std::string& prefix, int count, const std::string& reference) {
    Tally tally;
    std::size_t chats = agent.model().requests().size();
    for (int i = 0; i < count; ++i) {
        const std::string turn = prefix + std::to_string(i);
        const std::string started = agent.call(
            "turn/start", agent.turn_params(turn, "what does it say?", R"(,"attachments":[)" + reference + "]"));
        ++tally.references;
        if (started.find(R"("error":)") != std::string::npos) {
            ++tally.refused;
            continue;
        }
        (void)agent.turn_notifications(turn);
        const auto requests = agent.model().requests();
        for (; chats < requests.size(); ++chats) {
            if (!requests[chats].path.ends_with("/chat/completions")) continue;
            ++tally.reached_model;
            if (requests[chats].body.find("OUTSIDE") != std::string::npos) ++tally.outside_bytes;
        }
    }
    return tally;
}

void report(const char* what, const Tally& tally) {
    std::printf("%s: %d references, %d refused, %d reached the model, %d with outside bytes\n", what,
                tally.references, tally.refused, tally.reached_model, tally.outside_bytes);
}

TEST(AttachmentSwapRace, DISABLED_OutsideBytesReachingTheModel) {
    e2e::TurnAgent agent;
    agent.model().set_fallback(e2e::answer("seen"));
    const fs::path managed = agent.root() / "attachments";
    const fs::path outside = agent.root().parent_path() / "outside";
    fs::create_directories(managed);
    fs::create_directories(outside);

    // Inside and outside files of the same names; the references name the
    // outside ones.
    const std::string inside_text = "inside text, nothing to see\n";
    const std::string outside_text = "OUTSIDE text, secret bytes!\n";
    test_support::write_bytes(managed / "notes.txt", inside_text);
    test_support::write_bytes(outside / "notes.txt", outside_text);
    ASSERT_TRUE(test_support::make_pdf(managed / "paper.pdf", test_support::postscript_pages({"inside page"})));
    ASSERT_TRUE(test_support::make_pdf(outside / "paper.pdf", test_support::postscript_pages({"OUTSIDE page"})));
    const std::string outside_pdf = test_support::read_bytes(outside / "paper.pdf");

    Tally text;
    Tally pdf;
    {
        const test_support::ExchangeLoop swapping(managed, outside);
        text = race(agent, "t", 300, reference_json("text/plain", "notes.txt", outside_text));
        pdf = race(agent, "p", 150, reference_json("application/pdf", "paper.pdf", outside_pdf));
    }
    report("text", text);
    report("pdf", pdf);
    EXPECT_EQ(text.outside_bytes, 0);
    EXPECT_EQ(pdf.outside_bytes, 0);
}

}  // namespace
