/*
 * Builds App objects and checks what a handle reports and what the bridge answers. The folder
 * tests change the user folders while the App lives, so a path cached at construction would fail
 * them. The last test queues a call before run() and relies on the responder to end the loop.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/app.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

TEST(AppHandle, TheAppDataFolderIsResolvedAtEveryUse) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    App app({"kestrelbloom"}, "/opt/kestrelbloom/kestrelbloom");
    AppHandle handle = app.handle();

    EXPECT_EQ(handle.app_data_dir(), dir.path() / "appdata" / "com.kestrelbloom.manager");
    EXPECT_EQ(handle.documents_dir(), dir.path() / "Documents");
    {
        // The handle from before the change is asked again. When this scope closes, the outer
        // folders must show through once more.
        test::ScopedUserFolders moved(dir.path() / "moved");
        EXPECT_EQ(handle.app_data_dir(), dir.path() / "moved" / "appdata" / "com.kestrelbloom.manager");
        EXPECT_EQ(handle.documents_dir(), dir.path() / "moved" / "Documents");
    }
    EXPECT_EQ(handle.app_data_dir(), dir.path() / "appdata" / "com.kestrelbloom.manager");
    EXPECT_EQ(handle.version(), KB_VERSION);
}

TEST(AppHandle, AnUnresolvableFolderFailsWithTheFrameworkText) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    App app({"kestrelbloom"}, "/opt/kestrelbloom/kestrelbloom");
    // The App was built while its folders still resolved, so the failures below come from the
    // lookups themselves.
    test::forget_user_folders();
    EXPECT_EQ(app.handle().app_data_dir(), Result<std::filesystem::path>(fail("unknown path")));
    EXPECT_EQ(app.handle().documents_dir(), Result<std::filesystem::path>(fail("unknown path")));
}

TEST(App, TheDeepLinkPluginAnswersTheCurrentLinkThroughTheBridge) {
    App app({"/opt/kestrelbloom/kestrelbloom", "kestrelbloom://plugin/vintage-delay"}, "/opt/kestrelbloom/kestrelbloom");
    std::string answer;
    Invocation invocation;
    invocation.command = "plugin:deep-link|get_current";
    invocation.responder = Responder([&](Answer a) {
        answer = a.text;
        // Ends run() below, which would otherwise keep waiting.
        app.quit();
    });
    app.bridge().invoke(std::move(invocation));
    app.run();
    EXPECT_EQ(answer, R"(["kestrelbloom://plugin/vintage-delay"])");
}

}  // namespace
}  // namespace kb::framework
