// The program's own page in the real window: the embedded page under its policy starts up
// against the real command dispatcher and switches to another view when its navigation is used.
// (The screenshot of the page is the program test's: a web view paints to the screen only in a
// process of its own here.)
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "framework/desktop.hpp"
#include "lib/dispatcher.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/loopback_update_feed.hpp"

namespace kb::framework {
namespace {

using Json = nlohmann::json;

// Waits for the shell, notes the heading, uses the navigation and reports what it saw.
constexpr const char* kDrivingScript = R"js((() => {
  if (!window.kestrelbloom) return;
  const until = (test, limit = 30000) => new Promise((done, failed) => {
    const started = Date.now();
    const look = () => {
      const value = test();
      if (value) done(value);
      else if (Date.now() - started > limit) failed(new Error("timed out"));
      else setTimeout(look, 50);
    };
    look();
  });
  const heading = () => document.querySelector("main h1")?.textContent?.trim() ?? "";
  window.addEventListener("DOMContentLoaded", async () => {
    const report = { before: "", after: "", navigation: [], active: "", refused: [] };
    document.addEventListener("securitypolicyviolation", (e) => report.refused.push(e.effectiveDirective));
    try {
      const nav = await until(() => document.querySelector('nav[aria-label="Manager sections"]'));
      report.before = await until(heading);
      report.navigation = [...nav.querySelectorAll("button")].map((b) => b.textContent.trim());
      [...nav.querySelectorAll("button")].find((b) => b.textContent.trim() === "My plugins").click();
      report.after = await until(() => heading() === "My plugins" && heading());
      report.active = nav.querySelector('[aria-current="page"]')?.textContent?.trim() ?? "";
    } catch (error) {
      report.error = String(error);
    }
    await new Promise((wake) => setTimeout(wake, 300));
    await window.kestrelbloom.invoke("report", report);
  });
})();)js";

class RealPage : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = test::shared_test_display();
        if (!display_) GTEST_SKIP() << "no X server for tests (Xvfb is not installed)";
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        folders_.emplace(home_.path());
    }

    const test::TestDisplay* display_ = nullptr;
    test::TempDir home_;
    std::optional<test::ScopedUserFolders> folders_;
};

TEST_F(RealPage, StartsUpSwitchesViewAndCallsTheHost) {
    FrameworkContext context = run_context_creation_thread();

    struct Run {
        std::vector<std::string> commands;  // the page's own commands, in call order
        std::optional<Json> report;
        int ticks_left = 900;  // 90 seconds in tenths: a sanitised build starts slowly
    } run;

    test::LoopbackUpdateFeed feed;
    Builder builder;
    builder.plugin(opener_plugin()).plugin(deep_link_plugin()).plugin(dialog_plugin()).plugin(process_plugin()).plugin(updater_plugin(feed.seam()));
    builder.plugin({"driving-script", [](Desktop& desktop) -> Result<bool> {
                        desktop.init_scripts.push_back(kDrivingScript);
                        return true;
                    }});
    builder.invoke_handler([&run](const AppHandle& app, Invocation& call) {
        if (call.command == "report") {
            run.report = call.args;
            call.responder.resolve("null");
            return true;
        }
        run.commands.push_back(call.command);
        return kb::dispatch_command(app, call);
    });

    // Once the page reported and its start-up reached its last loads, the window closes.
    struct Closer {
        Run* run;
        bool done = false;
    } closer{&run};
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Closer*>(data);
            const bool started = std::ranges::find(c->run->commands, "maintenance_status") != c->run->commands.end();
            if (!(c->run->report && started) && --c->run->ticks_left > 0) return G_SOURCE_CONTINUE;
            c->done = true;
            GList* windows = gtk_window_list_toplevels();
            for (GList* i = windows; i; i = i->next) gtk_widget_destroy(GTK_WIDGET(i->data));
            g_list_free(windows);
            return G_SOURCE_REMOVE;
        },
        &closer);
    auto ran = builder.run(context, {"/opt/kestrelbloom/kestrelbloom"});
    // The loop has ended; a timer still armed would outlive `closer`.
    while (!closer.done && g_source_remove_by_user_data(&closer)) {
    }
    ASSERT_TRUE(ran) << ran.error();

    ASSERT_TRUE(run.report) << "the page never reported";
    const Json& report = *run.report;
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["before"], "Find your plugin") << report.dump();
    EXPECT_EQ(report["after"], "My plugins");
    EXPECT_EQ(report["active"], "My plugins");
    EXPECT_EQ(report["navigation"],
              Json::array({"Discover", "My plugins", "Downloads", "My folders", "Share My Setup", "Settings"}));
    EXPECT_EQ(report["refused"], Json::array()) << "the policy refused a part of the page";

    // The start-up's loads went through the real dispatcher, in the shell's order.
    std::vector<std::string> shell_loads;
    for (const std::string& command : run.commands) {
        for (const char* load : {"load_destination_profiles", "load_inventory", "plugin_folder_suggestions",
                                 "load_install_history", "maintenance_status"})
            if (command == load) shell_loads.push_back(command);
    }
    EXPECT_EQ(shell_loads, (std::vector<std::string>{"load_destination_profiles", "load_inventory", "plugin_folder_suggestions",
                                                     "load_install_history", "maintenance_status"}));

}

}  // namespace
}  // namespace kb::framework
