/*
 * Feeds bytes to an OpenSSL digest context that the constructor starts, update() extends and
 * finish_hex() closes, after which the object takes no further bytes.
 */
#include "download/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kb::download {

void Sha256::Free::operator()(void* context) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context)); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Out of memory at the start of a hash leaves nothing sensible to report.
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_.get()), EVP_sha256(), nullptr) != 1)
        std::abort();
}

void Sha256::update(std::span<const char> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_.get()), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The high half of a byte comes first, so 0x0A is written as "0a", and 32 bytes give 64
    // digits.
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

}  // namespace kb::download
