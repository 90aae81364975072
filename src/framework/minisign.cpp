/*
 * Reads minisign keys and signatures and checks update packages against them with OpenSSL. The
 * parsers split the text into lines, decode the base64 and cut the bytes into fixed fields, so the
 * verifying functions work on fields of known length. `verify_minisign` compares key ids, then
 * checks the package signature, then the trusted comment. For a prehashed signature the caller
 * feeds the package through `Blake2b512` first and passes in the digest.
 */
#include "framework/minisign.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kb::framework {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The text's lines without their line breaks ("\n" or "\r\n"); a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines in the middle are kept:
    // "a\r\n\nb\n" gives "a", "" and "b". That matters because the parsers go by the exact number
    // of lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Returns the six-bit value, 0 to 63, or -1 for any other character, '=' included; padding is
// dealt with by the caller.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Copies exactly N bytes without checking the source, so callers must have verified the decoded
// length first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 takes the whole message in one call and no separate digest, hence the null digest
// argument. OpenSSL can report failure as zero or as a negative number, so only 1 counts as a
// match. Failed allocation and an unusable key also give false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const unsigned char> message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

Blake2b512::Blake2b512() : context_(EVP_MD_CTX_new()) {
    // Only allocation can fail here, and a package cannot be checked without its digest.
    if (!context_ || EVP_DigestInit_ex(context_, EVP_blake2b512(), nullptr) != 1) std::abort();
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(context_); }

void Blake2b512::update(std::span<const char> data) {
    if (!data.empty()) EVP_DigestUpdate(context_, data.data(), data.size());
}

// Ends the computation: the context takes no more data afterwards, and a new digest needs a new
// object.
Blake2b512Digest Blake2b512::finish() {
    Blake2b512Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
}

Result<std::string> decode_base64(std::string_view text) {
    // Refusing empty text and lengths that are not a multiple of four lets the loop read four
    // characters at a time without running past the end.
    if (text.empty() || text.size() % 4 != 0) return fail("its base64 text has a wrong length");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding is accepted only in the last two places of the last group. Once one '=' has
            // been seen, a normal character after it is refused, so "TW=E" fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0 || (v[k] = base64_value(c)) < 0) return fail("its base64 text has a character that is not allowed");
        }
        // Four six-bit values form 24 bits, which are cut into three bytes. For "TWE=" the values
        // are 19, 22, 4 and 0, the group is 0x4D6100, and with one padding sign only 0x4D and 0x61
        // are kept: "Ma".
        std::uint32_t group = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                              std::uint32_t(v[3]);
        out.push_back(static_cast<char>((group >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    std::string_view key_line;
    if (lines.size() == 1) key_line = lines[0];
    else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) key_line = lines[1];
    else return fail("The update public key is not a minisign public key.");
    auto bytes = decode_base64(key_line);
    if (!bytes) return fail("The update public key could not be read: " + bytes.error() + ".");
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the fixed offsets
    // below rely on this check.
    if (bytes->size() != 42) return fail("The update public key has a wrong length.");
    if (bytes->compare(0, 2, "Ed") != 0) return fail("The update public key is not an Ed25519 minisign key.");
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const std::string prefix = "The update signature could not be read: ";
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 4) return fail(prefix + "it does not have the four lines of a minisign signature.");
    if (!lines[0].starts_with(kUntrustedPrefix)) return fail(prefix + "its first line is not an untrusted comment.");
    if (!lines[2].starts_with(kTrustedPrefix)) return fail(prefix + "its third line is not a trusted comment.");

    auto signature_bytes = decode_base64(lines[1]);
    if (!signature_bytes) return fail(prefix + "the signature line: " + signature_bytes.error() + ".");
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (signature_bytes->size() != 74) return fail(prefix + "the signature line has a wrong length.");
    MinisignSignature signature;
    std::string_view algorithm = std::string_view(*signature_bytes).substr(0, 2);
    // The two forms differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (algorithm == "ED") signature.prehashed = true;
    else if (algorithm == "Ed") signature.prehashed = false;
    else return fail(prefix + "its signature algorithm is not supported.");
    copy_bytes(signature.key_id, std::string_view(*signature_bytes).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(*signature_bytes).substr(10, 64));

    // The comment is kept byte for byte after its label, since the global signature covers exactly
    // these bytes; trimming it would make the check fail.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global) return fail(prefix + "the global signature line: " + global.error() + ".");
    if (global->size() != 64) return fail(prefix + "the global signature line has a wrong length.");
    copy_bytes(signature.global_signature, *global);
    return signature;
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Runs from the last byte to the first, high half of each byte before the low: the bytes 01 02
    // 03 04 05 06 07 08 print as "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) {
        out.push_back(kHex[id[i] >> 4]);
        out.push_back(kHex[id[i] & 15]);
    }
    return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::span<const char> message,
                       const Blake2b512Digest& digest) {
    // Compared first so that a package signed with a different key gets its own message instead of
    // a plain mismatch.
    if (signature.key_id != key.key_id)
        return fail("The update is signed with another key (key id " + minisign_key_id_text(signature.key_id) +
                    ") than this program's update key (key id " + minisign_key_id_text(key.key_id) + ").");
    // Just one of the two inputs is used. The digest is not recomputed from `message` here, so for
    // a prehashed signature the caller must supply the digest of the very package it will use.
    std::span<const unsigned char> signed_bytes =
        signature.prehashed ? std::span<const unsigned char>(digest.data(), digest.size())
                            : std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(message.data()),
                                                             message.size());
    if (!ed25519_verify(key.key, signature.signature, signed_bytes))
        return fail("The update's signature does not match the downloaded package.");
    // Success needs both signatures: a matching package with an altered trusted comment is still
    // refused.
    return verify_minisign_trusted_comment(key, signature);
}

Status verify_minisign_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    // Repeated here because this function can also be called by itself, before a package has been
    // downloaded.
    if (signature.key_id != key.key_id)
        return fail("The update is signed with another key (key id " + minisign_key_id_text(signature.key_id) +
                    ") than this program's update key (key id " + minisign_key_id_text(key.key_id) + ").");
    // The trusted comment is covered by its own signature, made over the package signature and the comment.
    std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global_message))
        return fail("The update signature's trusted comment does not match its global signature.");
    return {};
}

}  // namespace kb::framework
