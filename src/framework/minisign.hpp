#pragma once
// Minisign signatures of update packages, checked with OpenSSL: the key id, the Ed25519
// signature of the package (over its BLAKE2b-512 digest in the prehashed form "ED", over its
// bytes in the plain form "Ed"), and the global signature over the trusted comment.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct evp_md_ctx_st;

namespace kb::framework {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the package's BLAKE2b-512 digest
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " label
    std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// A running BLAKE2b-512, for hashing a package while it downloads.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::span<const char> data);
    Blake2b512Digest finish();

private:
    evp_md_ctx_st* context_;
};

// Strict standard base64 with padding; blanks and line breaks are not allowed inside.
Result<std::string> decode_base64(std::string_view text);

// The public-key text: an "untrusted comment:" line and the key line (base64 of "Ed", the key
// id and the 32-byte key). The key line alone is accepted too.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The signature text: "untrusted comment:" line, signature line, "trusted comment:" line,
// global signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: the little-endian number in 16 upper-case hex digits.
std::string minisign_key_id_text(const MinisignKeyId& id);

// Checks the global signature, which binds the trusted comment to the package signature; this
// needs no package bytes, so a comment can be read as the key holder's word before any download.
Status verify_minisign_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks a signature against the key. `message` is the package's bytes; `digest` its
// BLAKE2b-512, used instead of the bytes for a prehashed signature. Fails with a sentence.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::span<const char> message,
                       const Blake2b512Digest& digest);

}  // namespace kb::framework
