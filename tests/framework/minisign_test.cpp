// Minisign signatures made by the real minisign tool, checked by our OpenSSL verifier.
#include "framework/minisign.hpp"

#include <gtest/gtest.h>

#include "framework/app_config.hpp"
#include "framework/minisign_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

// Keeps a message beside the signature made for it, so a test can alter one and leave the other as
// it was.
struct Signed {
    std::string message;
    std::string signature_text;
};

// Takes the whole path from texts to verdict: parse the key, parse the signature, hash the
// message, verify. The first failure is returned with its text unchanged, so callers can tell a
// parse error from a refused signature. Message and hash are both passed on because the legacy
// form signs the message itself and the prehashed form signs its BLAKE2b-512 hash.
Status check(const std::string& public_text, const std::string& signature_text, const std::string& message) {
    auto key = parse_minisign_public_key(public_text);
    if (!key) return fail(key.error());
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return fail(signature.error());
    Blake2b512 hash;
    hash.update(message);
    return verify_minisign(*key, *signature, message, hash.finish());
}

// Each test gets a fresh folder and a newly generated key pair, so no expected value can depend on
// a fixed key.
class MinisignTest : public ::testing::Test {
protected:
    Signed sign(const std::string& message, bool legacy = false) {
        std::filesystem::path file = folder / "package.bin";
        test::write_file(file, message);
        // The trusted comment is fixed here because the tests compare it with the parsed one and
        // replace it.
        return {message, key.sign(file, "timestamp:1 file:package.bin", legacy)};
    }
    test::TempDir folder;
    test::MinisignKey key;
};

TEST_F(MinisignTest, BothSignatureFormsVerify) {
    for (bool legacy : {false, true}) {
        // The message is 70,004 bytes long. With BLAKE2b's 128-byte blocks, the hash has to carry
        // its state across 547 of them.
        Signed s = sign(std::string(70'000, 'k') + "tail", legacy);
        auto parsed = parse_minisign_signature(s.signature_text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:package.bin");
        auto verified = check(key.public_text, s.signature_text, s.message);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    }
}

TEST_F(MinisignTest, KeyIdIsPrintedAsMinisignPrintsIt) {
    auto parsed = parse_minisign_public_key(key.public_text);
    ASSERT_TRUE(parsed) << parsed.error();
    // "untrusted comment: minisign public key 4AF742560F8482C3"
    std::string first_line = key.public_text.substr(0, key.public_text.find('\n'));
    // The id is the last word of the comment line, so the text after the last space must equal the
    // id formatted from the decoded key.
    EXPECT_EQ(first_line.substr(first_line.rfind(' ') + 1), minisign_key_id_text(parsed->key_id));
    // The key line alone is a key too.
    std::string key_line = key.public_text.substr(key.public_text.find('\n') + 1);
    EXPECT_TRUE(parse_minisign_public_key(key_line));
}

TEST_F(MinisignTest, TamperedPackagesAndSignaturesAreRefused) {
    for (bool legacy : {false, true}) {
        Signed s = sign("the new program file", legacy);
        // A second, unrelated key pair, whose public key did not make the signature.
        test::MinisignKey other;
        std::string flipped = s.message;
        // Changes one bit and keeps the length: the "n" of "new" (0x6E) becomes "o" (0x6F).
        flipped[4] ^= 0x01;

        auto refused = check(key.public_text, s.signature_text, flipped);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "The update's signature does not match the downloaded package.");

        // The message and signature belong together here, only the key differs. The ids disagree,
        // which has an error of its own, distinct from that for a changed package.
        refused = check(other.public_text, s.signature_text, s.message);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("The update is signed with another key (key id ")) << refused.error();

        // The package signature still holds, since only the comment changed. The global signature
        // covers that comment too, so it is the check that must fail.
        refused = check(key.public_text, test::with_trusted_comment(s.signature_text, "timestamp:2 file:package.bin"),
                        s.message);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "The update signature's trusted comment does not match its global signature.");

        // The cut falls in the global signature at the end of the text, so parsing fails and no
        // verification takes place.
        std::string truncated = s.signature_text.substr(0, s.signature_text.size() - 10);
        refused = check(key.public_text, truncated, s.message);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("The update signature could not be read: ")) << refused.error();
    }
}

// A key id only names a key and proves nothing. With equal ids the id comparison passes, so the
// refusal has to come from the signature check.
TEST_F(MinisignTest, SignatureFromAnotherKeyWithTheSameIdIsRefused) {
    // A forger who copies our key id into a signature made with their own key.
    Signed s = sign("program");
    test::MinisignKey other;
    std::filesystem::path file = folder / "forged.bin";
    test::write_file(file, s.message);
    std::string forged = other.sign(file, "timestamp:1 file:package.bin");
    auto ours = parse_minisign_public_key(key.public_text);
    auto sig = parse_minisign_signature(forged);
    ASSERT_TRUE(ours && sig);
    // The id is changed in the parsed signature, not in its text. That is why this test calls
    // verify_minisign directly instead of check(), which would parse the text again.
    sig->key_id = ours->key_id;
    Blake2b512 hash;
    hash.update(s.message);
    auto refused = verify_minisign(*ours, *sig, s.message, hash.finish());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update's signature does not match the downloaded package.");
}

TEST(MinisignParse, MalformedTextsAreRefused) {
    // Decodes to the 74 bytes of a well-formed signature line: 2 for the algorithm, 8 for the key
    // id and 64 for the signature. The filler letters suffice because these cases are only parsed,
    // not verified.
    const std::string sig_line = test::base64("ED" + std::string(8, 'i') + std::string(64, 's'));
    const std::string global = test::base64(std::string(64, 'g'));
    // Each row after the empty text spoils one thing and leaves the rest well formed, so the error
    // names that fault. "XX" plus 72 bytes has the right length of 74 but an unknown algorithm,
    // while "ED" plus 71 has a known algorithm but only 73 bytes. `error` omits the opening words
    // common to all rows, which the loop adds.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "it does not have the four lines of a minisign signature."},
        {"untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n", "it does not have the four lines of a minisign signature."},
        {"comment: x\n" + sig_line + "\ntrusted comment: t\n" + global, "its first line is not an untrusted comment."},
        {"untrusted comment: x\n" + sig_line + "\ntrusted: t\n" + global, "its third line is not a trusted comment."},
        {"untrusted comment: x\n" + test::base64("XX" + std::string(72, 'a')) + "\ntrusted comment: t\n" + global,
         "its signature algorithm is not supported."},
        {"untrusted comment: x\n" + test::base64("ED" + std::string(71, 'a')) + "\ntrusted comment: t\n" + global,
         "the signature line has a wrong length."},
        {"untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + test::base64(std::string(63, 'g')),
         "the global signature line has a wrong length."},
        {"untrusted comment: x\n" + sig_line.substr(0, 20) + "!" + sig_line.substr(21) + "\ntrusted comment: t\n" + global,
         "the signature line: its base64 text has a character that is not allowed."},
    };
    for (const Case& c : cases) {
        auto parsed = parse_minisign_signature(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), "The update signature could not be read: " + c.error) << c.text;
    }
    // Windows line breaks read the same.
    auto crlf = parse_minisign_signature("untrusted comment: x\r\n" + sig_line + "\r\ntrusted comment: t\r\n" + global + "\r\n");
    ASSERT_TRUE(crlf) << crlf.error();
    // A carriage return left on the line would make this "t\r".
    EXPECT_EQ(crlf->trusted_comment, "t");
}

TEST(MinisignParse, Base64IsStrict) {
    // Padding fills the last group of four: three bytes need none, two need one "=" and one needs
    // two.
    EXPECT_EQ(decode_base64("aGk=").value(), "hi");
    EXPECT_EQ(decode_base64("aGkh").value(), "hi!");
    EXPECT_EQ(decode_base64("aA==").value(), "h");
    // Refused are empty text, missing, misplaced or excess padding, data after padding, and white
    // space, even a final line break. Callers therefore have to strip line ends before decoding.
    for (const char* bad : {"", "aGk", "aG=k", "a===", "aGk=aGk=", "aG k", "aGk\n"}) EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(MinisignParse, TheConfiguredReleaseKeyIsAMinisignKey) {
    auto config = parse_app_config(test::read_file(std::filesystem::path(KB_SOURCE_DIR) / "config/app.conf.json"));
    ASSERT_TRUE(config) << config.error();
    // The configured value is base64 around the whole key text, whose key line is base64 again.
    // This call removes the outer layer and the parser below the inner one.
    auto text = decode_base64(config->updater.pubkey);
    ASSERT_TRUE(text) << text.error();
    auto key = parse_minisign_public_key(*text);
    ASSERT_TRUE(key) << key.error();
    // The decoded text must also contain the id computed from its key, so a comment line copied
    // from another key would be noticed.
    EXPECT_NE(text->find(minisign_key_id_text(key->key_id)), std::string::npos);
}

}  // namespace
}  // namespace kb::framework
