#include "editing/content_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "json/hex.hpp"

namespace editing {

std::string content_hash(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 over memory fails only when the library cannot allocate its
    // context; there is no hash to give then, and carrying on would compare
    // against garbage.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) std::abort();
    return json::lower_hex(std::span(digest.data(), length));
}

}  // namespace editing
