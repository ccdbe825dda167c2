#include "editing/content_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "json/hex.hpp"

namespace editing {

namespace {

// EVP_sha256() names the algorithm by a table that every digest looks up
// again under the library's locks, which costs more than hashing a small
// file; the algorithm fetched once, and a context per thread, cost nothing
// after the first hash.
const EVP_MD* sha256_algorithm() {
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                         &EVP_MD_free);
    return fetched.get();
}

EVP_MD_CTX* thread_context() {
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                       &EVP_MD_CTX_free);
    return context.get();
}

}  // namespace

std::string content_hash(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 over memory fails only when the library cannot allocate its
    // context or find the algorithm; there is no hash to give then, and
    // carrying on would compare against garbage.
    const EVP_MD* algorithm = sha256_algorithm();
    EVP_MD_CTX* context = thread_context();
    if (algorithm == nullptr || context == nullptr || EVP_DigestInit_ex2(context, algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
        std::abort();
    }
    return json::lower_hex(std::span(digest.data(), length));
}

}  // namespace editing
