#pragma once
// Key pairs and signatures made with the real minisign tool at test time; no key is committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kb::test {

// One key pair in its own folder: `public_text` is the two-line public-key file. The tool runs
// through the shell in that folder and names its files relative to it, so that on Windows the
// Linux tool reached through Wine's Z: drive finds them too.
class MinisignKey {
public:
    MinisignKey() {
        ProcessOutcome made = run_shell(folder_.path(), "minisign -G -W -p key.pub -s key.sec");
        EXPECT_EQ(made.exit_code, 0) << "minisign -G failed (is the minisign package installed?): " << made.out;
        public_text = read_file(folder_ / "key.pub");
    }

    // The signature file's text for `file`; `legacy` makes the plain (not prehashed) form.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
        // Removed first: mingw's copy_file refuses to overwrite even when told to.
        std::filesystem::remove(folder_ / "message");
        std::filesystem::copy_file(file, folder_ / "message");
        std::string quoted = "'";
        for (char c : trusted_comment) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        ProcessOutcome signed_file = run_shell(
            folder_.path(), "minisign -S -s key.sec -m message -x signature.minisig -t " + quoted + (legacy ? " -l" : ""));
        EXPECT_EQ(signed_file.exit_code, 0) << signed_file.out;
        return read_file(folder_ / "signature.minisig");
    }

    std::string public_text;

private:
    TempDir folder_;
};

inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return out;
}

// The signature text with its trusted comment replaced, the global signature left as it was.
inline std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
    std::size_t start = signature.find("trusted comment: ", signature.find('\n'));
    std::size_t end = signature.find('\n', start);
    return signature.substr(0, start) + "trusted comment: " + comment + signature.substr(end);
}

}  // namespace kb::test
