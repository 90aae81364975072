/*
 * Runs the desktop application from the configured plug-ins to the exit code. `Builder` gathers
 * plug-ins, a setup hook and a command handler; `run` then wires them to an `App`, lets each
 * plug-in start, and, outside Windows, initialises GTK, registers the core page commands, creates
 * the windows and enters the GLib main loop. A `Desktop` value local to `run` is the state shared
 * by plug-ins and core commands, so their callbacks hold references that are good only during that
 * call. Page calls arrive through the bridge and are answered from the window list in `App`.
 */
#include "framework/desktop.hpp"

#ifndef _WIN32
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "framework/plugin_args.hpp"
#include "platform/current_executable.hpp"
#include "platform/fs.hpp"
#include "platform/known_folders.hpp"

namespace kb::framework {
namespace {

#ifndef _WIN32
// Picks the window a command acts on: the one named by a `label` argument, otherwise the one the
// call came from. A label that cannot be read as text also falls back to the caller. A readable
// label that matches no window does not fall back, so callers must check the result for null.
Window* calling_window(App& app, const Invocation& invocation) {
    if (auto label = PluginArgs(invocation.command, invocation.args).optional_text("label"); label && *label)
        return app.window(**label);
    return app.window(invocation.window);
}

// What the page can ask of the application and of its windows, and the page's event listeners.
void add_core_commands(Desktop& desktop) {
    // The handlers below capture `app`, `bridge` and `config` by reference, not the `Desktop`; all
    // of these must outlive the bridge's use of the handlers.
    Bridge& bridge = desktop.app.bridge();
    const AppConfig& config = desktop.context.config;
    App& app = desktop.app;

    bridge.add_plugin_command("plugin:app|version", [&config](const nlohmann::json&) { return Result<std::string>(json_text(config.version)); });
    bridge.add_plugin_command("plugin:app|name", [&config](const nlohmann::json&) { return Result<std::string>(json_text(config.product_name)); });
    bridge.add_plugin_command("plugin:app|identifier", [&config](const nlohmann::json&) { return Result<std::string>(json_text(config.identifier)); });
    // The version is asked of the loaded WebKitGTK library at the time of the call, so it can
    // differ from the headers the program was built with.
    bridge.add_plugin_command("plugin:app|framework_version", [](const nlohmann::json&) {
        std::string version = std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                              "." + std::to_string(webkit_get_micro_version());
        return Result<std::string>(json_text("WebKitGTK " + version));
    });

    // Listeners belong to the window that made the call; a `label` argument plays no part here,
    // unlike in the window queries below.
    bridge.add_plugin_handler("plugin:event|listen", [&app](Invocation& call) {
        PluginArgs args(call.command, call.args);
        auto event = args.text("event");
        auto handler = args.number("handler");
        Window* window = app.window(call.window);
        // The three lookups are tested together and the first that failed, in the order event,
        // handler, window, supplies the rejection text.
        if (!event || !handler || !window) {
            call.responder.reject(!event ? event.error() : !handler ? handler.error() : "The call came from no window.");
            return;
        }
        window->listen(*event, *handler);
        // The handler number doubles as the event id: a page that listens with handler 7 is
        // answered `7` and passes 7 back as `eventId` to unlisten.
        call.responder.resolve(std::to_string(*handler));
    });
    bridge.add_plugin_handler("plugin:event|unlisten", [&app](Invocation& call) {
        PluginArgs args(call.command, call.args);
        auto event = args.text("event");
        auto handler = args.number("eventId");
        if (!event || !handler) {
            call.responder.reject(!event ? event.error() : handler.error());
            return;
        }
        // If the calling window is already gone there is no listener to remove, and the call still
        // succeeds.
        if (Window* window = app.window(call.window)) window->unlisten(*event, *handler);
        call.responder.resolve("null");
    });
    // Reaches each open window, the sender's included. A missing payload is delivered as JSON
    // null.
    bridge.add_plugin_command("plugin:event|emit", [&app](const nlohmann::json& args) -> Result<std::string> {
        auto event = PluginArgs("plugin:event|emit", args).text("event");
        if (!event) return fail(event.error());
        nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
        for (const auto& window : app.windows()) window->emit(*event, payload);
        return std::string("null");
    });
    bridge.add_plugin_command("plugin:event|emit_to", [&app](const nlohmann::json& args) -> Result<std::string> {
        auto event = PluginArgs("plugin:event|emit_to", args).text("event");
        if (!event) return fail(event.error());
        std::string target;
        // The target may be a plain string such as "main" or an object such as {"label": "main"};
        // other shapes leave `target` empty. A target that matches no window is not an error: the
        // event is dropped and the call still resolves with null.
        if (auto it = args.find("target"); it != args.end() && it->is_string()) target = it->get<std::string>();
        else if (it != args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string())
            target = (*it)["label"].get<std::string>();
        nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
        if (Window* window = app.window(target)) window->emit(*event, payload);
        return std::string("null");
    });

    // Registers a command that reads or changes one window. It uses the handler form because the
    // window is chosen from the whole invocation, not just its arguments. The lookup is repeated
    // on each call, so a window that has closed since gives a rejection instead of a stale
    // pointer.
    auto window_query = [&app, &bridge](const char* name, std::function<nlohmann::json(Window&)> query) {
        bridge.add_plugin_handler(name, [&app, query = std::move(query)](Invocation& call) {
            Window* window = calling_window(app, call);
            if (!window) call.responder.reject("window not found");
            else call.responder.resolve(json_text(query(*window)));
        });
    };
    window_query("plugin:window|title", [](Window& w) { return w.title(); });
    window_query("plugin:window|is_minimized", [](Window& w) { return w.is_minimized(); });
    window_query("plugin:window|is_maximized", [](Window& w) { return w.is_maximized(); });
    window_query("plugin:window|is_focused", [](Window& w) { return w.is_focused(); });
    window_query("plugin:window|is_visible", [](Window& w) { return w.is_visible(); });
    window_query("plugin:window|scale_factor", [](Window& w) { return w.scale_factor(); });
    window_query("plugin:window|inner_size", [](Window& w) {
        WindowSize size = w.inner_size();
        return nlohmann::json{{"width", size.width}, {"height", size.height}};
    });
    window_query("plugin:window|outer_size", [](Window& w) {
        WindowSize size = w.outer_size();
        return nlohmann::json{{"width", size.width}, {"height", size.height}};
    });
    // The query ignores the window it is given, yet that window must still be found, or the call
    // is rejected before the labels are gathered.
    window_query("plugin:window|get_all_windows", [&app](Window&) {
        nlohmann::json labels = nlohmann::json::array();
        for (const auto& window : app.windows()) labels.push_back(window->label());
        return labels;
    });
    // An action in the form of a query: it returns JSON null so that the page's call has a value
    // to resolve with.
    window_query("plugin:window|internal_toggle_maximize", [](Window& w) {
        w.toggle_maximize();
        return nlohmann::json();
    });
}

// Where the web view keeps the page's storage: beside the program's records in its app-data folder.
std::pair<std::string, std::string> web_view_folders(const AppConfig& config) {
    // Gives the data folder first and the cache folder second. The result is both paths or two
    // empty strings, so the web view never gets one chosen folder mixed with one default.
    auto roaming = known_folders::roaming_app_data();
    if (!roaming) return {};
    fs::Path base = fs::entry_path(*roaming, config.identifier) / "webview";
    auto data = fs::path_to_utf8(base / "data");
    auto cache = fs::path_to_utf8(base / "cache");
    // A folder that no text names is left to the web view's own default.
    if (!data || !cache) return {};
    return {std::move(*data), std::move(*cache)};
}
#endif

}  // namespace

// Plug-ins accumulate, and their order here is their start order in `run`. Each builder method
// returns the same builder so calls can be chained.
Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

// A second call replaces the earlier hook, and `invoke_handler` treats the command handler the
// same way.
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Result<int> Builder::run(const FrameworkContext& context, std::vector<std::string> arguments) {
    // The program path is settled before `arguments` is moved into the application, because the
    // fallback reads its first entry. If neither source gives a path, the path is empty.
    auto executable = sys::current_executable();
    fs::Path program = executable ? *executable
                                  : fs::path_from_utf8(arguments.empty() ? std::string() : arguments[0]).value_or(fs::Path());
    App app(std::move(arguments), program);
    AppHandle handle = app.handle();
    // The handler is copied into the closure together with an application handle, so the bridge
    // can call it with the invocation alone.
    if (handler_) {
        app.bridge().set_command_handler(
            [handler = handler_, handle](Invocation& invocation) { return handler(handle, invocation); });
    }

    Desktop desktop{app, context, {}, nullptr, nullptr, nullptr, 0, {}};
    // Plug-ins start before GTK is initialised, so one that ends the process needs no display.
    // `desktop.quit` is still empty at this stage: a plug-in may keep a reference to `desktop` and
    // call it later, but not from within `start`.
    for (const Plugin& plugin : plugins_) {
        auto go_on = plugin.start(desktop);
        // Two separate outcomes: an error is a failed start, while a successful result holding
        // false is a deliberate end with the plug-in's own exit code.
        if (!go_on) return fail("error while running application: " + go_on.error());
        if (!*go_on) {
            if (!desktop.exit_message.empty()) std::fprintf(stderr, "%s\n", desktop.exit_message.c_str());
            return desktop.exit_code;
        }
    }

#ifdef _WIN32
    // The Windows window (WebView2) is not built: only the program's modes without a window run.
    return fail("error while running application: this build for Windows has no window (the WebView2 window is not part of it)");
#else
    // The checking form of the initialiser returns false when no display can be opened, where
    // `gtk_init` would end the process, so the failure can be reported as a result.
    if (!gtk_init_check(nullptr, nullptr)) return fail("Failed to initialize gtk backend!");
    // Posted tasks run from the window's loop; a wake that arrives after the run is ignored.
    auto attached = std::make_shared<std::atomic<EventLoop*>>(&app.event_loop());
    // The wake callback hands work over to the GLib main loop, which may be done from another
    // thread. Each idle source owns a heap copy of the shared pointer, freed by its destroy
    // notification, so the atomic stays alive even if a source outlasts `run`. Default priority
    // places posted tasks ahead of ordinary idle work and GTK's redraws.
    app.event_loop().attach([attached] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& target = *static_cast<std::shared_ptr<std::atomic<EventLoop*>>*>(data);
                if (EventLoop* loop = target->load()) loop->run_pending();
                // Each wake is a one-shot source; keeping it would make the main loop spin without
                // rest.
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<std::atomic<EventLoop*>>(attached),
            [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<EventLoop*>>*>(data); });
    });
    add_core_commands(desktop);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // From here on plug-ins can stop the application through this function.
    desktop.quit = [loop] { g_main_loop_quit(loop); };
    auto [data_directory, cache_directory] = web_view_folders(context.config);
    std::size_t open_windows = 0;
    for (const WindowConfig& config : context.config.windows) {
        WindowOptions options;
        options.config = config;
        options.content_security_policy = content_security_policy(context.config);
        options.assets = context.assets;
        options.icon = context.default_window_icon;
        // Only windows whose label is listed in the capability configuration receive the page
        // permissions; the others keep the default value of `WindowOptions`.
        if (std::ranges::find(context.config.capability_windows, config.label) != context.config.capability_windows.end())
            options.permissions = context.config.permissions;
        // Plug-ins add their scripts during `start`, which is why they run before this loop.
        options.init_scripts = desktop.init_scripts;
        options.data_directory = data_directory;
        options.cache_directory = cache_directory;
        auto window = Window::create(std::move(options), app.bridge());
        // Every early return from here on releases the main loop and clears `attached`, so an idle
        // source that is still queued finds null and does not touch the event loop of a destroyed
        // `App`.
        if (!window) {
            g_main_loop_unref(loop);
            attached->store(nullptr);
            return fail("error while running application: " + window.error());
        }
        // Counts windows created but not yet closed. With two windows it goes from 2 to 1 at the
        // first close, and the second close brings it to 0 and stops the main loop.
        ++open_windows;
        (*window)->on_closed([&open_windows, loop] {
            if (--open_windows == 0) g_main_loop_quit(loop);
        });
        // The close callback is registered before this move, after which `window` no longer holds
        // the window.
        app.add_window(std::move(*window));
    }

    // The hook runs when all configured windows exist but before `show` is called on them, so it
    // can prepare them unseen and a failure ends the start before that step.
    if (setup_) {
        if (auto setup = setup_(handle); !setup) {
            g_main_loop_unref(loop);
            attached->store(nullptr);
            return fail("Failed to setup app: error encountered during setup hook: " + setup.error());
        }
    }
    for (const auto& window : app.windows()) window->show();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // The order matters: `quit` makes later posts be discarded, then clearing the pointer disarms
    // wakes that were already scheduled.
    app.event_loop().quit();
    attached->store(nullptr);

    // The next instance may start only once this one no longer answers second starts.
    desktop.instance_listener.reset();
    if (desktop.after_exit) desktop.after_exit();
    return 0;
#endif
}

// Passes opened URLs to the page as one event per window, with the whole list as payload. The
// window list is read when the URLs arrive, so windows created after this plug-in started are
// included.
Plugin deep_link_plugin() {
    return {"deep-link", [](Desktop& desktop) -> Result<bool> {
                App& app = desktop.app;
                app.deep_link().on_open_url([&app](const std::vector<std::string>& urls) {
                    for (const auto& window : app.windows()) window->emit("deep-link://new-url", urls);
                });
                return true;
            }};
}

}  // namespace kb::framework
