/*
 * Checks the sentences that file errors are turned into, mostly through one table that sends each
 * error through two functions: one describes the error alone, the other also names the action that
 * failed. Some system codes become fixed coded sentences, and refusals of access become an
 * elevation sentence only when an action is named. Windows codes and errno values are built by
 * separate makers, because the same number means different things in each. The remaining tests
 * cover the plain conversion without coded sentences, the texts of other error kinds, and the
 * disposal of a temporary file after a failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "model/errors.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

// The same phrase is written out inside `kElevation`, so the two must be changed together.
constexpr const char* kAction = "install the plugin";
constexpr const char* kFileInUse = "FILE_IN_USE: Another application is using the file.";
constexpr const char* kDiskFull = "DISK_FULL: Windows reported insufficient disk space.";
constexpr const char* kElevation =
    "ELEVATION_REQUIRED: Windows blocked install the plugin in this plugin location. Close any app using the plugin "
    "and try again.";

// Builds the ordinary action sentence, so a table row states only the detail. The elevation
// sentence does not follow this pattern and is given whole.
std::string could_not(const std::string& detail) { return std::string("Could not ") + kAction + ": " + detail; }

// One row of the table: an error and the text expected from each of the two functions. `name`
// serves only to identify a failing row.
struct Case {
    const char* name;
    IoError error;
    std::string io_text;      // describe_io_error
    std::string action_text;  // describe_file_action_failure
};

TEST(ErrorSentences, EveryCodeThroughBothFunctions) {
    const std::string access_denied = "Access is denied. (os error 5)";
    const std::string security_blocked = "WINDOWS_SECURITY_BLOCKED";
    // For most rows the action text is the plain text with the "Could not" prefix. The exceptions
    // are the refusals of access (Windows 5 and 10013, EACCES, EPERM and the program's own
    // PermissionDenied), where the elevation sentence replaces the detail. EROFS also blocks
    // writing but is not among them.
    const Case cases[] = {
        {"windows 32", make_windows_io_error(32), kFileInUse, could_not(kFileInUse)},
        {"windows 33", make_windows_io_error(33), kFileInUse, could_not(kFileInUse)},
        {"windows 39", make_windows_io_error(39), kDiskFull, could_not(kDiskFull)},
        {"windows 112", make_windows_io_error(112), kDiskFull, could_not(kDiskFull)},
        {"windows 225", make_windows_io_error(225), security_blocked, could_not(security_blocked)},
        {"windows 226", make_windows_io_error(226), "WINDOWS_SECURITY_REMOVED", could_not("WINDOWS_SECURITY_REMOVED")},
        {"windows 5", make_windows_io_error(5), access_denied, kElevation},
        {"windows 10013", make_windows_io_error(10013),
         "An attempt was made to access a socket in a way forbidden by its access permissions. (os error 10013)",
         kElevation},
        {"windows 2", make_windows_io_error(2), "The system cannot find the file specified. (os error 2)",
         could_not("The system cannot find the file specified. (os error 2)")},
        {"ENOSPC", io_error_from_errno(ENOSPC), kDiskFull, could_not(kDiskFull)},
#ifdef EDQUOT
        {"EDQUOT", io_error_from_errno(EDQUOT), kDiskFull, could_not(kDiskFull)},
#endif
        {"EBUSY", io_error_from_errno(EBUSY), kFileInUse, could_not(kFileInUse)},
        {"ETXTBSY", io_error_from_errno(ETXTBSY), kFileInUse, could_not(kFileInUse)},
        {"EACCES", io_error_from_errno(EACCES), "Permission denied (os error 13)", kElevation},
        {"EPERM", io_error_from_errno(EPERM), "Operation not permitted (os error 1)", kElevation},
        {"EROFS", io_error_from_errno(EROFS), "Read-only file system (os error 30)",
         could_not("Read-only file system (os error 30)")},
        // Numbers shared with Windows codes mean nothing here: EPIPE is 32, ENOTEMPTY 39, EIO 5.
        {"EPIPE", io_error_from_errno(EPIPE), "Broken pipe (os error 32)", could_not("Broken pipe (os error 32)")},
        {"ENOTEMPTY", io_error_from_errno(ENOTEMPTY), "Directory not empty (os error " + std::to_string(ENOTEMPTY) + ")",
         could_not("Directory not empty (os error " + std::to_string(ENOTEMPTY) + ")")},
        {"EIO", io_error_from_errno(EIO), "Input/output error (os error 5)",
         could_not("Input/output error (os error 5)")},
        {"ENOENT", io_error_from_errno(ENOENT), "No such file or directory (os error 2)",
         could_not("No such file or directory (os error 2)")},
        // Errors made by the program keep their own text; only the kind decides elevation.
        {"own permission denied", make_io_error(IoErrorKind::PermissionDenied), "permission denied", kElevation},
        {"own permission denied with text", make_io_error(IoErrorKind::PermissionDenied, "no access to x"),
         "no access to x", kElevation},
        {"own disk full", make_io_error(IoErrorKind::DiskFull, "full at path \"x\""), "full at path \"x\"",
         could_not("full at path \"x\"")},
        {"own file in use", make_io_error(IoErrorKind::FileInUse), "resource busy", could_not("resource busy")},
        {"own other", make_io_error(IoErrorKind::Other, "bad thing"), "bad thing", could_not("bad thing")},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as all rows share the same three checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_io_error(c.error), c.io_text);
        EXPECT_EQ(describe_file_action_failure(kAction, c.error), c.action_text);
        // The two conversions must agree for every row, coded or not.
        EXPECT_EQ(io_error_to_text(c.error), io_error_text(c.error));
    }
}

// The lengths are pinned apart from the words, so an edit that changes the length of both a
// sentence and its constant above still fails here. The two security codes are equally long, 24
// characters, so length alone cannot tell them apart.
TEST(ErrorSentences, FixedLengthsOfTheCodedSentences) {
    EXPECT_EQ(describe_io_error(make_windows_io_error(33)).size(), 51u);
    EXPECT_EQ(describe_io_error(make_windows_io_error(39)).size(), 52u);
    EXPECT_EQ(describe_io_error(make_windows_io_error(112)).size(), 52u);
    EXPECT_EQ(describe_io_error(make_windows_io_error(225)).size(), 24u);
    EXPECT_EQ(describe_io_error(make_windows_io_error(226)).size(), 24u);
}

TEST(ErrorSentences, ActionPhraseGoesInUnchanged) {
    // The caller's phrase goes into the middle of one sentence and after "Could not" in the other,
    // so it has to read well in both places: a bare verb phrase with no capital and no full stop.
    EXPECT_EQ(describe_file_action_failure("remove the installed plugin", make_windows_io_error(5)),
              "ELEVATION_REQUIRED: Windows blocked remove the installed plugin in this plugin location. Close any "
              "app using the plugin and try again.");
    EXPECT_EQ(describe_file_action_failure("create the plugin folder", make_windows_io_error(32)),
              "Could not create the plugin folder: FILE_IN_USE: Another application is using the file.");
}

TEST(ErrorSentences, IoErrorToTextHasNoCodeTable) {
    // Code 112 gives the system's own text here, whereas `describe_io_error` turns it into the
    // DISK_FULL sentence. EBUSY differs in the same way. Callers that need the coded words must
    // not use this function.
    EXPECT_EQ(io_error_to_text(make_windows_io_error(112)), "There is not enough space on the disk. (os error 112)");
    EXPECT_EQ(io_error_to_text(io_error_from_errno(EBUSY)), "Device or resource busy (os error 16)");
    EXPECT_EQ(io_error_to_text(make_io_error(IoErrorKind::PermissionDenied)), "permission denied");
}

TEST(ErrorAdapters, TextsOfOtherErrors) {
    // The framework and ZIP adapters return the text unchanged; only the restore variant puts a
    // prefix before it.
    EXPECT_EQ(framework_error_to_text("unknown path"), "unknown path");
    EXPECT_EQ(zip_error_to_text("unsupported Zip archive: Password required to decrypt file"),
              "unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(describe_restore_zip_error("invalid Zip archive: Could not find EOCD"),
              "Could not read the verified restore ZIP: invalid Zip archive: Could not find EOCD");
}

TEST(ErrorAdapters, DiscardingATempFileDeletesItAndDescribesTheError) {
    test::TempDir dir;
    auto temp = fs::TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    // The path is taken now because `temp` is moved into the call below and must not be asked for
    // it afterwards.
    fs::Path temp_path = temp->path();
    ASSERT_TRUE(temp->write_all("partial"));
    // The function takes the file over by move and returns the sentence for the error it was
    // given, so one call does both the clean-up and the report.
    EXPECT_EQ(discard_temp_file_on_io_error(make_windows_io_error(112), std::move(*temp)), kDiskFull);
    // The check is on the path itself without following links, so even a dangling link left there
    // would count as not deleted.
    EXPECT_FALSE(fs::exists_nofollow(temp_path));
}

}  // namespace
}  // namespace kb
