#pragma once
// Streaming SHA-256 (OpenSSL EVP), written as 64 lower-case hexadecimal digits.
#include <memory>
#include <span>
#include <string>

namespace kb::download {

class Sha256 {
public:
    Sha256();
    void update(std::span<const char> bytes);
    std::string finish_hex();

private:
    struct Free {
        void operator()(void* context) const;
    };
    std::unique_ptr<void, Free> context_;  // EVP_MD_CTX
};

}  // namespace kb::download
