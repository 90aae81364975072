// The real program under a private X server: its window, the page's calls into the host, the
// second start, and a start-up that fails in the setup hook. Where a test needs to see what the
// page was told, the first instance is the program with a probe script in its window
// (kb_window_probe), which writes the host's answers and the links it gets to the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"

namespace kb {
namespace {

using namespace std::chrono_literals;

// The probe script prints this line once the host has answered its "greet" call, so seeing it
// proves that the window opened, the page loaded and a call went to the host and back. Tests with
// several starts wait for it before going on.
const std::string kGreeting = "greet answered: Hello, Kestrelbloom! You've been greeted from Kestrelbloom Manager.";
const std::filesystem::path kProgram = std::filesystem::path(KB_BINARY_DIR) / "kestrelbloom";
const std::filesystem::path kProbe = std::filesystem::path(KB_BINARY_DIR) / "kb_window_probe";

// A home of its own for the program's user, with a private runtime folder and the leak list.
class ProgramHome {
public:
    // Without a user the folders stay with whoever runs the tests, and the program runs as that
    // user too. With one, everything made here is handed over and each start runs under that
    // user's id. The display is kept by reference, so it must outlive this object.
    explicit ProgramHome(const test::TestDisplay& display, std::optional<test::TestUser> user = std::nullopt)
        : display_(display), user_(user) {
        for (const char* folder : {"data", "config", "cache", "run", "logs"})
            std::filesystem::create_directories(dir_ / folder);
        ::chmod((dir_ / "run").c_str(), 0700);
        // Written before the ownership pass below, so this file changes hands with the folders.
        // env() names it in LSAN_OPTIONS.
        test::write_file(dir_ / "lsan.supp", test::kToolkitLeakSuppressions);
        if (user_) {
            // The iterator visits what lies inside the folder but not the folder itself, which is
            // why the root gets a chown of its own afterwards.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
                [[maybe_unused]] int r = ::chown(entry.path().c_str(), user_->uid, user_->gid);
            [[maybe_unused]] int r = ::chown(dir_.path().c_str(), user_->uid, user_->gid);
        }
    }

    // The map is built from fixed values instead of being copied from the test run. Home, data,
    // configuration, cache and runtime folders all lie in the temporary folder, so what the
    // program stores through them stays apart from the desktop of the person running the tests.
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", dir_.path().string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"DISPLAY", display_.name()},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_USE_PORTAL", "0"},
            {"GSETTINGS_BACKEND", "memory"},
            {"LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string()},
        };
        // Sanitizer settings are passed on only where the test run has them. LSAN_OPTIONS is left
        // out of this list because an inherited value would replace the suppression file set
        // above.
        for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(inherited)) env[inherited] = value;
        return env;
    }

    std::unique_ptr<test::ChildProcess> start_probe(std::vector<std::string> arguments,
                                                    std::map<std::string, std::string> changes = {}) {
        return start(std::move(arguments), std::move(changes), kProbe);
    }

    // Every start shares the same home, and so the same runtime folder, which lets a later start
    // find an earlier one. Only the output folder differs: logs/1 for the first start, logs/2 for
    // the second, so each process keeps its own text.
    std::unique_ptr<test::ChildProcess> start(std::vector<std::string> arguments,
                                              std::map<std::string, std::string> changes = {},
                                              const std::filesystem::path& program = kProgram) {
        std::filesystem::path output = dir_ / "logs" / std::to_string(++starts_);
        std::filesystem::create_directories(output);
        // This folder is made after the constructor's ownership pass, so it has to be handed over
        // separately.
        if (user_) [[maybe_unused]] int r = ::chown(output.c_str(), user_->uid, user_->gid);
        auto environment = env();
        // Applied last, so a changed value replaces the default of the same name and a new name is
        // added.
        for (auto& [name, value] : changes) environment[name] = value;
        return std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
            program, std::move(arguments), std::move(environment), dir_.path(), output,
            user_ ? std::optional<uid_t>(user_->uid) : std::nullopt});
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_;
    const test::TestDisplay& display_;
    std::optional<test::TestUser> user_;
    int starts_ = 0;
};

// The macro declares the variable in the scope of the test, so it can't be wrapped in a block.
// GTEST_SKIP returns from the enclosing function, so the macro belongs directly in a test body,
// ahead of anything that uses the display.
#define REQUIRE_DISPLAY(display)                                                   \
    auto display = test::TestDisplay::start();                                     \
    if (!display) GTEST_SKIP() << "no X server for tests (Xvfb is not installed)"

TEST(Program, OpensItsWindowWithThePage) {
    REQUIRE_DISPLAY(display);
    ProgramHome home(*display);
    auto program = home.start({});
    std::vector<test::TestDisplay::WindowInfo> windows;
    // Polls for up to 600 times 100 ms, about a minute, and stops at the first window found.
    for (int i = 0; i < 600 && windows.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        windows = display->shown_windows_titled("Kestrelbloom");
    }
    // Has to be an ASSERT: the lines below read windows[0], which doesn't exist if the wait ran
    // out.
    ASSERT_EQ(windows.size(), 1u) << program->out() << program->err();
    EXPECT_EQ(windows[0].width, 1680);
    EXPECT_EQ(windows[0].height, 900);
    // The page draws its shell (a white main column beside the sidebar); the screen is taken
    // again until it shows, for a person to look at afterwards.
    const std::filesystem::path shot = std::filesystem::path(KB_BINARY_DIR) / "window-screenshot.png";
    std::string main_column;
    // The colour starts empty, so at least one picture is tried. With 80 attempts and a 250 ms
    // pause after each miss, the page gets about 20 seconds plus the time the tools take.
    for (int attempt = 0; attempt < 80 && main_column.find("255,255,255") == std::string::npos; ++attempt) {
        if (!display->screenshot(shot)) break;
        main_column = test::run_tool({"convert", shot.string(), "-format", "%[pixel:p{1200,700}]", "info:"});
        // The tool may name the colour or spell it out; both forms are brought to one so that a
        // single search covers them.
        if (main_column == "white") main_column = "srgb(255,255,255)";
        if (main_column.find("255,255,255") == std::string::npos) std::this_thread::sleep_for(250ms);
    }
    if (std::filesystem::exists(shot)) {
        EXPECT_NE(main_column.find("255,255,255"), std::string::npos) << main_column << ", see " << shot;
    }
    // The page runs under its policy: the web view reports a refused script on the console.
    EXPECT_EQ(program->out().find("Content Security Policy"), std::string::npos) << program->out();
    EXPECT_EQ(program->err().find("Content Security Policy"), std::string::npos) << program->err();
    program->terminate();
}

// The probe first listens for new links and then asks for the current one, printing the last entry
// of a list that isn't empty. Here the link comes from that question, as no second start sends
// one.
TEST(Program, ThePageCallsTheHostAndAsksForTheLinkOfTheCommandLine) {
    REQUIRE_DISPLAY(display);
    ProgramHome home(*display);
    auto program = home.start_probe({"kestrelbloom://plugin/vintage-delay"});

    ASSERT_TRUE(program->wait_for_text(kGreeting)) << program->out() << program->err();
    // A link given as the first argument is the current link the page asks for when it loads.
    EXPECT_TRUE(program->wait_for_text("deep link: kestrelbloom://plugin/vintage-delay", 20s)) << program->err();
    program->terminate();
}

TEST(Program, ASecondStartHandsItsCommandLineToTheRunningInstanceAndEnds) {
    REQUIRE_DISPLAY(display);
    auto user = test::unprivileged_user();
    if (!user) GTEST_SKIP() << "no unprivileged user to run the program as";
    // An elevated process takes no part in single instance, so both starts run unprivileged.
    ProgramHome home(*display, user);
    // Only the first instance needs the probe, since it is the one whose page is told of the
    // links. The later starts use the plain program, whose output is expected to stay empty.
    auto first = home.start_probe({});
    ASSERT_TRUE(first->wait_for_text(kGreeting)) << first->out() << first->err();

    auto second = home.start({"kestrelbloom://plugin/vintage-delay"});
    EXPECT_EQ(second->wait(30s), 0) << second->err();
    EXPECT_TRUE(first->wait_for_text("deep link: kestrelbloom://plugin/vintage-delay", 20s)) << first->err();
    EXPECT_EQ(second->out() + second->err(), "") << "the second start opens no window of its own";

    // The expected link keeps only part of the file name: "setup" and "my-mix-rack" become
    // setup/my-mix-rack, the copy mark " (2)" and ".exe" are gone, and the import action is added.
    auto setup_file = home.start({"--installer-filename", "Kestrelbloom-Setup--setup--my-mix-rack (2).exe"});
    EXPECT_EQ(setup_file->wait(30s), 0) << setup_file->err();
    EXPECT_TRUE(first->wait_for_text("deep link: kestrelbloom://setup/my-mix-rack?action=import", 20s))
        << first->err();

    // A setup file name that carries no link, and a bare start, only bring the window forward;
    // a link the page was told of marks the end of what they handed over.
    auto no_link = home.start({"--installer-filename", "Kestrelbloom-Setup--plugin--vintage-delay.msi"});
    EXPECT_EQ(no_link->wait(30s), 0) << no_link->err();
    auto bare = home.start({});
    EXPECT_EQ(bare->wait(30s), 0) << bare->err();
    auto last = home.start({"kestrelbloom://setup/last"});
    EXPECT_EQ(last->wait(30s), 0) << last->err();
    ASSERT_TRUE(first->wait_for_text("deep link: kestrelbloom://setup/last", 20s)) << first->err();
    const std::string page = first->err();
    std::size_t links = 0;
    // Moving on by one character after each hit counts every occurrence. The three expected are
    // vintage-delay, my-mix-rack and last; a fourth would mean that the start without a link or
    // the bare one had handed something over.
    for (std::size_t at = page.find("deep link: "); at != std::string::npos; at = page.find("deep link: ", at + 1)) ++links;
    EXPECT_EQ(links, 3u) << page;

    EXPECT_EQ(display->shown_windows_titled("Kestrelbloom").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "run" / "com.kestrelbloom.manager" / "instance.sock"));
    first->terminate();
}

// "command -v" is built into the shell, hence the sh. The code starts at -1, so a run that never
// sets it counts as not found. The name goes into the shell line unquoted, so pass plain command
// names.
bool on_path(const char* tool) {
    int code = -1;
    test::run_tool({"sh", "-c", std::string("command -v ") + tool}, {}, &code);
    return code == 0;
}

// Minimising needs a window manager; the test brings its own.
TEST(Program, ASecondStartRestoresAndFocusesTheMinimisedWindow) {
    REQUIRE_DISPLAY(display);
    if (!on_path("openbox") || !on_path("xdotool")) GTEST_SKIP() << "needs openbox and xdotool";
    auto user = test::unprivileged_user();
    if (!user) GTEST_SKIP() << "no unprivileged user to run the program as";
    ProgramHome home(*display, user);
    test::TempDir manager_home;
    std::filesystem::create_directories(manager_home / "out");
    // The window manager gets an empty home of its own and, unlike the program, no change of user.
    test::ChildProcess manager({"/usr/bin/openbox", {}, {{"DISPLAY", display->name()}, {"HOME", manager_home.path().string()}},
                                manager_home.path(), manager_home / "out", std::nullopt});
    auto first = home.start_probe({});
    ASSERT_TRUE(first->wait_for_text(kGreeting)) << first->out() << first->err();

    const std::map<std::string, std::string> on_display{{"DISPLAY", display->name()}};
    std::string id = test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrelbloom$"}, on_display);
    // The search prints one id per line. Cutting at the first line break keeps the first id and
    // drops the break, which the comparison with the active window below relies on.
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    auto state = [&] { return test::run_tool({"xprop", "-id", id, "WM_STATE"}, on_display); };
    test::run_tool({"xdotool", "windowminimize", "--sync", id}, on_display);
    // Without this check the test could pass on a window that was never minimised.
    ASSERT_NE(state().find("Iconic"), std::string::npos) << state();

    auto second = home.start({});
    EXPECT_EQ(second->wait(30s), 0) << second->err();
    std::string active;
    // Both conditions must hold, within about ten seconds. The active id starts empty, so the body
    // runs at least once and reads it even if the window is already back to normal.
    for (int i = 0; i < 100 && (state().find("Normal") == std::string::npos || active != id); ++i) {
        std::this_thread::sleep_for(100ms);
        active = test::run_tool({"xdotool", "getactivewindow"}, on_display);
        active = active.substr(0, active.find('\n'));
    }
    EXPECT_NE(state().find("Normal"), std::string::npos) << state();
    EXPECT_EQ(active, id) << "the restored window has the focus";
    EXPECT_EQ(first->err().find("deep link:"), std::string::npos) << "a bare second start hands over no link";

    // Shrinking the window stops at its minimum size.
    test::run_tool({"xdotool", "windowsize", "--sync", id, "400", "300"}, on_display);
    std::this_thread::sleep_for(300ms);
    std::string geometry = test::run_tool({"xwininfo", "-id", id}, on_display);
    // stoi stops at the first character that isn't a digit, so "Width: 960" followed by more lines
    // gives 960. A missing label gives 0, which fails the checks below and prints the whole text.
    auto number_after = [&](const std::string& label) {
        auto at = geometry.find(label);
        return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + label.size()));
    };
    // 400 by 300 was asked for, and the window is expected to stop at 960 by 620.
    EXPECT_EQ(number_after("Width: "), 960) << geometry;
    EXPECT_EQ(number_after("Height: "), 620) << geometry;
    first->terminate();
}

TEST(Program, AnElevatedStartIsAnInstanceOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs an elevated (root) test run";
    REQUIRE_DISPLAY(display);
    ProgramHome home(*display);
    auto first = home.start_probe({});
    ASSERT_TRUE(first->wait_for_text(kGreeting)) << first->out() << first->err();
    // The second start is a probe as well, because here its own page must show the link. Waiting
    // for that link before reading the first instance's output gives a wrong handover time to
    // appear.
    auto second = home.start_probe({"kestrelbloom://plugin/vintage-delay"});
    ASSERT_TRUE(second->wait_for_text(kGreeting)) << second->out() << second->err();
    EXPECT_TRUE(second->wait_for_text("deep link: kestrelbloom://plugin/vintage-delay", 20s));
    EXPECT_EQ(first->err().find("deep link:"), std::string::npos) << "nothing was handed over";
    EXPECT_EQ(display->shown_windows_titled("Kestrelbloom").size(), 2u);
    // The counterpart of the socket check in the single instance test: elevated starts leave no
    // instance folder in the runtime folder.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "com.kestrelbloom.manager"));
}

TEST(Program, ASetupHookFailureEndsStartUpWithTheFatalTextAndNoWindow) {
    REQUIRE_DISPLAY(display);
    ProgramHome home(*display);
    // The registry lives under the configuration folder; a file in its place makes registering fail.
    test::write_file(home.path() / "not-a-folder", "");
    // The probe is used so that a page which loaded in spite of the failure would give itself away
    // by its greeting.
    auto program = home.start_probe({}, {{"XDG_CONFIG_HOME", (home.path() / "not-a-folder").string()}});
    EXPECT_EQ(program->wait(60s), 101);
    // Only the start of the text is compared, since the details after it depend on the error the
    // system reports.
    EXPECT_TRUE(program->err().starts_with(
        "Failed to setup app: error encountered during setup hook: Kestrelbloom could not register its kestrelbloom:// "
        "handoff. Reinstall the manager or contact support. Details: "))
        << program->err();
    EXPECT_EQ(program->out(), "");
    EXPECT_EQ(program->err().find("greet answered"), std::string::npos);
    EXPECT_TRUE(display->shown_windows_titled("Kestrelbloom").empty());
}

}  // namespace
}  // namespace kb
