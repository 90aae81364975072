// The setup hook against the registry stand-in of POSIX, whose writes go through the file seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "lib/deep_link_handoff.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

constexpr const char* kExecutable = "/opt/kestrelbloom/kestrelbloom";

// Counts the writes that reach the registry file, and optionally fails some calls.
class RegistryWatch {
public:
    // The hook captures this, so the watch must outlive the file calls it observes. With no extra
    // hook it only counts and lets the call proceed.
    explicit RegistryWatch(fs::FaultHook extra = {}) {
        fs::set_fault_hook([this, extra](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            // The count is taken before the extra hook runs, so a call that is then made to fail
            // is counted too. One save may pass through both Create and Rename, which is why the
            // tests compare the count only with zero.
            if (path.parent_path().filename() == "kestrelbloom" && (op == fs::FileOp::Create || op == fs::FileOp::Rename)) ++writes_;
            return extra ? extra(op, path) : std::nullopt;
        });
    }
    // Without this reset the hook would go on using a destroyed object in the next test.
    ~RegistryWatch() { fs::set_fault_hook({}); }
    int writes() const { return writes_; }

private:
    int writes_ = 0;
};

// A failed read and a missing value both come back as "<absent>", so a comparison with the
// expected command fails with a readable text in either case. The empty name selects the key's
// default value.
std::string command_value() {
    auto value = registry::get_value("Software\\Classes\\kestrelbloom\\shell\\open\\command", "");
    return value && *value ? (*value)->string : std::string("<absent>");
}

// The folders are built from the directory's path, so dir must be declared first. It is then also
// destroyed last.
struct SetupFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
};

TEST_F(SetupFixture, TheSchemeIsRegisteredWhenMissingAndTheHandoffNotifiesTheLink) {
    framework::App app({kExecutable, "--installer-filename", "Kestrelbloom-Setup--setup--my-mix-rack.EXE"}, kExecutable);
    std::vector<std::string> heard;
    // The listener has to be in place before the hook runs, because the link is announced during
    // that call.
    app.deep_link().on_open_url([&](const std::vector<std::string>& urls) { heard.insert(heard.end(), urls.begin(), urls.end()); });

    ASSERT_TRUE(setup_deep_link_handoff(app.handle()));
    EXPECT_EQ(command_value(), "\"/opt/kestrelbloom/kestrelbloom\" \"%1\"");
    // The file name's "setup" part selects the import action, and the upper-case extension is
    // accepted.
    EXPECT_EQ(heard, std::vector<std::string>{"kestrelbloom://setup/my-mix-rack?action=import"});
    EXPECT_EQ(app.deep_link().current(), std::vector<std::string>{"kestrelbloom://setup/my-mix-rack?action=import"});
}

TEST_F(SetupFixture, ARegistrationThatIsAlreadyRightIsNotWrittenAgain) {
    framework::App first({kExecutable}, kExecutable);
    ASSERT_TRUE(setup_deep_link_handoff(first.handle()));

    framework::App second({kExecutable, "--installer-filename", "not-a-setup.exe"}, kExecutable);
    int heard = 0;
    second.deep_link().on_open_url([&](const std::vector<std::string>&) { ++heard; });
    // Created after the first registration, so only the second hook run is counted. That run finds
    // the same executable in the open command and has nothing to write.
    RegistryWatch watch;
    ASSERT_TRUE(setup_deep_link_handoff(second.handle()));
    EXPECT_EQ(watch.writes(), 0);
    EXPECT_EQ(heard, 0);
}

TEST_F(SetupFixture, ARegistrationForAnotherExecutableIsRepaired) {
    framework::App old_place({"/old/kestrelbloom"}, "/old/kestrelbloom");
    ASSERT_TRUE(setup_deep_link_handoff(old_place.handle()));
    ASSERT_EQ(command_value(), "\"/old/kestrelbloom\" \"%1\"");

    framework::App moved({kExecutable}, kExecutable);
    // The old registration is already stored, so a count above zero can only come from the repair.
    RegistryWatch watch;
    ASSERT_TRUE(setup_deep_link_handoff(moved.handle()));
    EXPECT_GT(watch.writes(), 0);
    EXPECT_EQ(command_value(), "\"/opt/kestrelbloom/kestrelbloom\" \"%1\"");
}

TEST_F(SetupFixture, AFailedRegistrationEndsTheHookWithItsDetails) {
    framework::App app({kExecutable}, kExecutable);
    RegistryWatch watch([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        // Failing the rename leaves the new content unable to replace the registry file. The
        // system's text for ENOSPC must then appear at the end of the hook's message.
        if (op == fs::FileOp::Rename) return io_error_from_errno(ENOSPC);
        return std::nullopt;
    });
    auto setup = setup_deep_link_handoff(app.handle());
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error(),
              "Kestrelbloom could not register its kestrelbloom:// handoff. Reinstall the manager or contact support. "
              "Details: No space left on device (os error 28)");
}

TEST_F(SetupFixture, ARegistrationThatCannotBeConfirmedEndsTheHook) {
    framework::App app({kExecutable, "--installer-filename", "Kestrelbloom-Setup--plugin--x.exe"}, kExecutable);
    int heard = 0;
    app.deep_link().on_open_url([&](const std::vector<std::string>&) { ++heard; });
    // Once the open command is on disk, the registry can no longer be read.
    RegistryWatch watch([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // Only opening the registry file is of interest here. Other operations pass, so the
        // registration itself can be written.
        if (op != fs::FileOp::Open || path.filename() != "registry.json") return std::nullopt;
        // The stream reads the file directly instead of through the seam, so the hook does not
        // call itself.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // JSON doubles each backslash, and the C++ literal doubles them again, hence four in the
        // source for one in the key.
        if (text.str().find("shell\\\\open\\\\command") != std::string::npos) return io_error_from_errno(EIO);
        return std::nullopt;
    });
    auto setup = setup_deep_link_handoff(app.handle());
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error(), "Kestrelbloom could not verify its kestrelbloom:// registration after installation.");
    // The file name would yield a plugin link, but the hook fails before announcing it.
    EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace kb
