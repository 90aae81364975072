#pragma once
// A desktop window with the web page: the embedded assets served through the app scheme with
// the content security policy, the page's calls taken into the bridge, events sent to the page.
// Every member runs on the main thread unless it says otherwise.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_config.hpp"
#include "framework/bridge.hpp"
#include "framework/embedded_assets.hpp"
#include "framework/generated_context.hpp"
#include "platform/result.hpp"

namespace kb::framework {

// The scheme the page is served from; its documents are the only ones whose calls are taken.
inline constexpr std::string_view kAppScheme = "kestrelbloom-app";
inline constexpr std::string_view kAppOrigin = "kestrelbloom-app://localhost";

struct WindowOptions {
    WindowConfig config;
    std::string content_security_policy;
    std::span<const EmbeddedAsset> assets;
    WindowIcon icon;
    // The framework operations the page of this window may call; its own commands are never gated.
    std::vector<std::string> permissions;
    // Scripts the plug-ins run in the page before its own (the opener's link handler).
    std::vector<std::string> init_scripts;
    // Where the web view keeps its storage; empty keeps it in memory.
    std::string data_directory;
    std::string cache_directory;
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

class Window {
public:
    // Creates the window and its web view and starts loading the page. The window is shown by `show`.
    // `bridge` takes the page's calls; it must outlive the window.
    static Result<std::unique_ptr<Window>> create(WindowOptions options, Bridge& bridge);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const;
    // The toolkit's window (a GtkWindow), for dialogs that belong to it; null once closed.
    void* native_handle() const;
    void show();
    void close();
    // Called once, when the window has closed.
    void on_closed(std::function<void()> callback);

    Status unminimize();
    Status set_focus();
    void toggle_maximize();

    std::string title() const;
    bool is_minimized() const;
    bool is_maximized() const;
    bool is_focused() const;
    bool is_visible() const;
    double scale_factor() const;
    WindowSize inner_size() const;  // physical pixels
    WindowSize outer_size() const;

    // Page listeners: `listen` answers the id under which the page's handler receives `event`.
    void listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t handler);
    // Sends an event to the page's handlers of `event`. From any thread.
    void emit(std::string event, nlohmann::json payload);

private:
    struct Impl;
    explicit Window(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kb::framework
