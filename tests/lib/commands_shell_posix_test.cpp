// The registry stand-in of POSIX: a damaged file of its own.
#include <gtest/gtest.h>

#include "lib/commands_shell.hpp"
#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

constexpr const char* kKey = "Software\\Kestrelbloom\\Manager";
constexpr const char* kName = "AcceptedDesktopTerms";

TEST(AcceptedInstallerTerms, AnUnreadableRegistryAnswersFalse) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    ASSERT_TRUE(registry::set_string(kKey, kName, "1"));
    ASSERT_TRUE(accepted_installer_terms());
    test::write_file(dir / "config" / "kestrelbloom" / "registry.json", "{ damaged");
    EXPECT_FALSE(accepted_installer_terms());
}

}  // namespace
}  // namespace kb
