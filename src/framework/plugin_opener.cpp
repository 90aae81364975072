#include <gio/gio.h>
#include <glib.h>

#include "framework/desktop.hpp"
#include "framework/opener.hpp"
#include "framework/plugin_args.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace kb::framework {

const char* const kOpenerLinkScript = R"js((() => {
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    window.kestrelbloom.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();)js";

bool url_in_scope(std::string_view url, std::span<const std::string> patterns) {
    for (const std::string& pattern : patterns) {
        // Glob match with `*` only, iteratively with one backtrack point.
        std::size_t u = 0, p = 0, star = std::string::npos, mark = 0;
        while (u < url.size()) {
            if (p < pattern.size() && pattern[p] == '*') {
                star = p++;
                mark = u;
            } else if (p < pattern.size() && pattern[p] == url[u]) {
                ++p;
                ++u;
            } else if (star != std::string::npos) {
                p = star + 1;
                u = ++mark;
            } else {
                break;
            }
        }
        if (u < url.size()) continue;
        while (p < pattern.size() && pattern[p] == '*') ++p;
        if (p == pattern.size()) return true;
    }
    return false;
}

Status open_with_default_handler(const std::string& url) {
    // The URL is one argument of its own; the scope check has made sure it starts with a scheme.
    const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string message = "Failed to open " + url + ": " + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return fail(message);
    }
    return {};
}

Status reveal_in_folder(const std::string& path) {
    auto given = fs::path_from_utf8(path);
    if (!given) return fail("Could not reveal " + path + ": " + io_error_text(given.error()));
    auto info = fs::status(*given);
    if (!info) return fail("Could not reveal " + path + ": " + io_error_text(info.error()));
    // The file manager's own interface selects the file; without a session bus, open its folder.
    if (sys::get_env("DBUS_SESSION_BUS_ADDRESS")) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = uri ? g_dbus_connection_call_sync(
                                        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)
                                  : nullptr;
            g_free(uri);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                return {};
            }
        }
    }
    auto folder = fs::path_to_utf8(info->is_directory() ? *given : given->parent_path());
    if (!folder) return fail("Could not reveal " + path + ": " + io_error_text(folder.error()));
    gchar* uri = g_filename_to_uri(folder->c_str(), nullptr, nullptr);
    if (!uri) return fail("Could not reveal " + path + ": the path is not absolute");
    Status opened = open_with_default_handler(uri);
    g_free(uri);
    return opened;
}

Plugin opener_plugin() {
    return {"opener", [](Desktop& desktop) -> Result<bool> {
                const AppConfig& config = desktop.context.config;
                desktop.init_scripts.push_back(kOpenerLinkScript);
                desktop.app.bridge().add_plugin_command(
                    "plugin:opener|open_url", [&config](const nlohmann::json& args) -> Result<std::string> {
                        auto url = required_text(args, "url");
                        if (!url) return fail(url.error());
                        if (!url_in_scope(*url, config.opener_scope)) return fail("Not allowed to open url " + *url);
                        if (auto opened = open_with_default_handler(*url); !opened) return fail(opened.error());
                        return std::string("null");
                    });
                desktop.app.bridge().add_plugin_command(
                    "plugin:opener|reveal_item_in_dir", [](const nlohmann::json& args) -> Result<std::string> {
                        auto path = required_text(args, "path");
                        if (!path) return fail(path.error());
                        if (auto shown = reveal_in_folder(*path); !shown) return fail(shown.error());
                        return std::string("null");
                    });
                return true;
            }};
}

}  // namespace kb::framework
