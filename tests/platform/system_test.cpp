/*
 * Checks the random, clock and environment calls and the mapping of system error codes to kinds
 * and texts. The random tests hold length and alphabet exactly, and judge randomness by bounds
 * that chance will practically not break. The error tests run over tables of code and expected
 * kind, for errno values and for Windows codes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(Random, AlphanumericTextHasItsLengthAndAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t count : {0u, 1u, 6u, 100u}) EXPECT_EQ(sys::random_alphanumeric(count).size(), count);
    std::set<char> seen;
    // 100 texts of 62 characters are 6,200 draws, so each of the 62 characters is expected about
    // 100 times.
    for (int i = 0; i < 100; ++i) {
        for (char c : sys::random_alphanumeric(62)) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 62u);  // missing one in 6,200 draws is about e^-100
    EXPECT_NE(sys::random_alphanumeric(32), sys::random_alphanumeric(32));
}

TEST(Random, HexTextIsLowerCaseTwoDigitsAByte) {
    // Zero bytes must give an empty text, and the odd sizes of the table still give two digits a
    // byte.
    for (std::size_t bytes : {0u, 1u, 32u, 100u}) {
        std::string hex = sys::random_hex(bytes);
        EXPECT_EQ(hex.size(), bytes * 2);
        for (char c : hex) EXPECT_NE(std::string("0123456789abcdef").find(c), std::string::npos) << c;
    }
    EXPECT_NE(sys::random_hex(32), sys::random_hex(32));
}

TEST(Random, BytesFillTheWholeBuffer) {
    // Starts out as zeros so that a part left unfilled shows. Random bytes hold about 4096 / 256 =
    // 16 zeros, while a half-filled buffer would hold more than 2048.
    std::byte buffer[4096]{};
    sys::random_bytes(buffer);
    int zeros = 0;
    for (std::byte b : buffer) zeros += b == std::byte{0};
    EXPECT_LT(zeros, 64);  // about 16 expected
}

TEST(Clock, SecondsSinceTheEpoch) {
    auto now = sys::unix_time_seconds();
    ASSERT_TRUE(now);
    // A lower bound is enough to catch a zero or a clock that counts from the start of the
    // machine.
    EXPECT_GT(*now, 1'700'000'000u);
}

TEST(Environment, UnsetMeansAbsent) {
    // A variable set to empty text is present: both calls must return an empty value here, and no
    // value once it is unset below.
    test::set_variable("KB_TEST_VARIABLE", "");
    EXPECT_EQ(sys::get_env("KB_TEST_VARIABLE"), std::optional<std::string>(""));
    EXPECT_EQ(sys::get_env_path("KB_TEST_VARIABLE"), std::optional<std::filesystem::path>(""));
    test::set_variable("KB_TEST_VARIABLE", "/opt/Caf\xC3\xA9 \xE2\x82\xAC");
    // The bytes are UTF-8 and must become the same path that path_from_utf8 makes, whatever the
    // system's native path text is.
    EXPECT_EQ(sys::get_env_path("KB_TEST_VARIABLE"), fs::path_from_utf8("/opt/Caf\xC3\xA9 \xE2\x82\xAC").value());
    test::unset_variable("KB_TEST_VARIABLE");
    EXPECT_FALSE(sys::get_env("KB_TEST_VARIABLE"));
    EXPECT_FALSE(sys::get_env_path("KB_TEST_VARIABLE"));
}

TEST(IoErrors, ErrnoKindsAndOwnTexts) {
    // ENOTDIR counts as not found, since a path that leads through a plain file cannot exist.
    // EROFS is kept apart from the permission errors. EDQUOT is not defined on all systems, hence
    // the guard.
    const std::pair<int, IoErrorKind> kinds[] = {
        {ENOENT, IoErrorKind::NotFound},         {ENOTDIR, IoErrorKind::NotFound},
        {EACCES, IoErrorKind::PermissionDenied}, {EPERM, IoErrorKind::PermissionDenied},
        {EROFS, IoErrorKind::Other},             {EEXIST, IoErrorKind::AlreadyExists},
        {ENOSPC, IoErrorKind::DiskFull},
#ifdef EDQUOT
        {EDQUOT, IoErrorKind::DiskFull},
#endif
        {EBUSY, IoErrorKind::FileInUse},         {ETXTBSY, IoErrorKind::FileInUse},
        {EINVAL, IoErrorKind::InvalidInput},     {EINTR, IoErrorKind::Interrupted},
        {EPIPE, IoErrorKind::Other},             {EIO, IoErrorKind::Other},
    };
    for (const auto& [err, kind] : kinds) {
        SCOPED_TRACE(err);
        IoError error = io_error_from_errno(err);
        EXPECT_TRUE(error.is_os_error);
        EXPECT_EQ(error.os_code, err);
        EXPECT_EQ(error.kind, kind);
    }
    EXPECT_EQ(io_error_text(io_error_from_errno(ENOSPC)), "No space left on device (os error 28)");
    // Without a text of its own, a Windows code gets a built-in one; the next check passes a text,
    // which is used instead. Both end in the code.
    EXPECT_EQ(io_error_text(make_windows_io_error(33)),
              "The process cannot access the file because another process has locked a portion of the file. (os "
              "error 33)");
    EXPECT_EQ(io_error_text(make_windows_io_error(5, "Zugriff verweigert")), "Zugriff verweigert (os error 5)");
    // An error made from a kind alone shows the kind's phrase, and one with its own message shows
    // just that; neither carries an "(os error ...)" part.
    EXPECT_EQ(io_error_text(make_io_error(IoErrorKind::NotFound)), "entity not found");
    EXPECT_EQ(io_error_text(make_io_error(IoErrorKind::Other, "the registry file is damaged")),
              "the registry file is damaged");
}

TEST(IoErrors, WindowsCodesOfTheFaultSeamHaveTheirKinds) {
    // Given as plain numbers, so the table needs no Windows headers. 1450 stands for codes without
    // a kind of their own: it becomes Other.
    const std::pair<int, IoErrorKind> kinds[] = {
        {2, IoErrorKind::NotFound},          {3, IoErrorKind::NotFound},           {5, IoErrorKind::PermissionDenied},
        {10013, IoErrorKind::PermissionDenied}, {32, IoErrorKind::FileInUse},     {33, IoErrorKind::FileInUse},
        {39, IoErrorKind::DiskFull},         {112, IoErrorKind::DiskFull},         {80, IoErrorKind::AlreadyExists},
        {183, IoErrorKind::AlreadyExists},   {225, IoErrorKind::SecurityBlocked},  {226, IoErrorKind::SecurityRemoved},
        {1450, IoErrorKind::Other},
    };
    for (const auto& [code, kind] : kinds) {
        SCOPED_TRACE(code);
        IoError error = make_windows_io_error(code);
        EXPECT_TRUE(error.is_os_error);
        EXPECT_EQ(error.os_code, code);
        EXPECT_EQ(error.kind, kind);
        // Holds for 1450 too, so a code that falls to Other still has a text to show.
        EXPECT_FALSE(error.message.empty());
    }
}

}  // namespace
}  // namespace kb
