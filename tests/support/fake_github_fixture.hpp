#pragma once
// A GoogleTest fixture that shares one fake GitHub server per test suite
// and trusts its certificate authority (SSL_CERT_FILE) while the suite runs.
// Each test starts from an empty model: no repositories, overrides or log.
//
//   class MyInstallerTest : public test_support::FakeGitHubTest {};
//   TEST_F(MyInstallerTest, Something) { server().set_repository(...); auto client = server().client(); }

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>

#include "support/fake_github_server.hpp"
#include "support/scoped_env.hpp"

namespace test_support {

// The kind of an installer failure, nullopt for a success: compact table
// expectations.
template <class T>
std::optional<skills::GitHubInstallErrorKind> installer_error_kind(
    const std::expected<T, skills::GitHubInstallError>& result) {
    if (result) return std::nullopt;
    return result.error().kind;
}

class FakeGitHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared() = std::make_unique<Shared>(); }
    static void TearDownTestSuite() { shared().reset(); }
    void SetUp() override { server().reset(); }

    static FakeGitHubServer& server() { return shared()->server; }

private:
    struct Shared {
        FakeGitHubServer server;
        ScopedEnv trust{"SSL_CERT_FILE", server.ca_file().string()};
    };
    static std::unique_ptr<Shared>& shared() {
        static std::unique_ptr<Shared> instance;
        return instance;
    }
};

}  // namespace test_support
