#pragma once
// The running application as the framework holds it, and the handle through which command
// bodies reach it: its folders, its version, its runtime and its deep-link state.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_options.hpp"
#include "framework/bridge.hpp"
#include "framework/deep_link.hpp"
#include "framework/elevation_options.hpp"
#include "framework/event_loop.hpp"
#include "framework/runtime.hpp"
#include "framework/window.hpp"
#include "platform/result.hpp"

namespace kb::framework {

inline constexpr std::string_view kAppIdentifier = "com.kestrelbloom.manager";
inline constexpr std::string_view kDeepLinkScheme = "kestrelbloom";

class App;

// Cheap to copy; valid while the App lives (the App outlives every thread it starts).
class AppHandle {
public:
    explicit AppHandle(App& app) : app_(&app) {}

    // The per-user roaming app-data folder joined with the identifier, resolved afresh at
    // every call; "unknown path" when the known folder cannot be resolved.
    Result<std::filesystem::path> app_data_dir() const;
    // The user's Documents folder; "unknown path" when it cannot be resolved.
    Result<std::filesystem::path> documents_dir() const;
    std::string_view version() const;
    // The settings every download of this application uses: the defaults in the program.
    const download::DownloadOptions& download_options() const;
    // How the elevated helper is started and waited for: the defaults in the program.
    const ElevationOptions& elevation_options() const;

    Runtime& runtime() const;
    DeepLink& deep_link() const;
    // The process's command line, program path first.
    const std::vector<std::string>& process_arguments() const;
    // The window with this label; none when there is no such window (the driver has none).
    Window* get_window(std::string_view label) const;

private:
    App* app_;
};

class App {
public:
    // `executable` is the program the URL-scheme registration points at. The program keeps the
    // default download options; the driver's test flags set others.
    App(std::vector<std::string> process_arguments, std::filesystem::path executable,
        download::DownloadOptions download_options = {}, ElevationOptions elevation_options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppHandle handle() { return AppHandle(*this); }

    // Runs the event loop on the calling thread until `quit`.
    void run() { loop_.run(); }
    void quit() { loop_.quit(); }

    const download::DownloadOptions& download_options() const { return download_options_; }
    const ElevationOptions& elevation_options() const { return elevation_options_; }
    EventLoop& event_loop() { return loop_; }
    Bridge& bridge() { return bridge_; }
    DeepLink& deep_link() { return deep_link_; }
    Runtime& runtime() { return runtime_; }
    const std::vector<std::string>& process_arguments() const { return process_arguments_; }

    // The windows the framework created; used on the main thread only.
    Window* window(std::string_view label) const;
    const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
    void add_window(std::unique_ptr<Window> window) { windows_.push_back(std::move(window)); }

private:
    std::vector<std::string> process_arguments_;
    download::DownloadOptions download_options_;
    ElevationOptions elevation_options_;
    EventLoop loop_;
    Bridge bridge_;
    DeepLink deep_link_;
    std::vector<std::unique_ptr<Window>> windows_;
    // Last, so it is shut down first: no task outlives the state it uses.
    Runtime runtime_;
};

}  // namespace kb::framework
