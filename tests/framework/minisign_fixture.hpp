#pragma once
// Key pairs and signatures made with the real minisign tool at test time; no key is committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kb::test {

inline const std::filesystem::path kMinisign = "/usr/bin/minisign";

// One key pair in its own folder: `public_text` is the two-line public-key file.
class MinisignKey {
public:
    MinisignKey() {
#ifdef _WIN32
        // Under Wine the tool is the build machine's, run by its shell in the key's folder.
        ProcessOutcome made = run_shell(folder_.path(), "minisign -G -W -p key.pub -s key.sec");
        made.err = made.out;
#else
        ProcessOutcome made = run_process(kMinisign, {"-G", "-W", "-p", public_path().string(), "-s", secret_path().string()});
#endif
        EXPECT_EQ(made.exit_code, 0) << "minisign -G failed (is the minisign package installed?): " << made.err;
        public_text = read_file(public_path());
    }

    // The signature file's text for `file`; `legacy` makes the plain (not prehashed) form.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
        std::filesystem::path signature = folder_ / "signature.minisig";
#ifdef _WIN32
        // The shell reaches the key's folder only: the file is signed as a copy there.
        // (Removed first: the C runtime's copy does not replace a file.)
        std::filesystem::remove(folder_ / "signed");
        std::filesystem::copy_file(file, folder_ / "signed");
        ProcessOutcome signed_file = run_shell(folder_.path(), "minisign -S -s key.sec -m signed -x signature.minisig -t '" +
                                                                   trusted_comment + "'" + (legacy ? " -l" : ""));
        signed_file.err = signed_file.out;
#else
        std::vector<std::string> args{"-S", "-s", secret_path().string(), "-m", file.string(), "-x", signature.string(),
                                      "-t", trusted_comment};
        if (legacy) args.push_back("-l");
        ProcessOutcome signed_file = run_process(kMinisign, args);
#endif
        EXPECT_EQ(signed_file.exit_code, 0) << signed_file.err;
        return read_file(signature);
    }

    std::string public_text;

private:
    std::filesystem::path public_path() const { return folder_ / "key.pub"; }
    std::filesystem::path secret_path() const { return folder_ / "key.sec"; }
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
