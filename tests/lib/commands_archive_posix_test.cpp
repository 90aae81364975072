// The staging and archive commands through kestrelbloom-driver where the user folders come from
// the environment: without them there is no app-data folder.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::error_of;

TEST(ArchiveCommandsWithoutAppData, TheLockingBodiesAnswerUnknownPath) {
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
    test::unset_variable("XDG_DATA_HOME");
    test::unset_variable("HOME");
    test::DriverSession driver;
    const std::string staged = test::text_of(dir / "staging" / (std::string(64, 'a') + "-a.zip"));
    EXPECT_EQ(error_of(driver.call("extract_archive", {{"path", staged}})), "unknown path");
    EXPECT_EQ(error_of(driver.call("discard_staged_package", {{"path", staged}})), "unknown path");
    EXPECT_EQ(error_of(driver.call("clean_staging", {{"confirmed", false}})), "unknown path");
    EXPECT_EQ(error_of(driver.call("prune_undone_backups", {{"confirmed", true}})), "unknown path");
}

}  // namespace
}  // namespace kb
