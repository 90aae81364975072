/*
 * Lets the page open URLs outside the program and show files in the file manager. A script added
 * to the page turns suitable link clicks into calls of the open_url command, which reads the
 * argument, matches it against the configured patterns and only then hands it to the system. Page
 * code can also call the command directly, so the pattern check sits in the command and does not
 * rely on the script's own filtering. Revealing a file is a separate command that first looks up
 * the path's status.
 */
#include "framework/desktop.hpp"
#include "framework/opener.hpp"
#include "framework/plugin_args.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kb::framework {

// Acts only on primary-button clicks that no earlier listener has cancelled, and only on links
// with target "_blank" or clicked with Ctrl or Shift; other links navigate as usual. Links with a
// scheme outside the list keep their default behaviour too. A refusal by the command is swallowed,
// so the click then has no visible effect.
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

// A pattern has to cover the whole URL, case-sensitively, and an empty pattern list admits
// nothing.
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
                // On a mismatch the latest `*` takes one more character and matching resumes
                // behind it. With "a*bc" and "abbc", the `*` first takes nothing, "b" matches,
                // then "c" fails against the second "b"; the `*` takes the first "b" and the rest
                // matches.
                p = star + 1;
                u = ++mark;
            } else {
                break;
            }
        }
        // URL text left over means this pattern failed. Otherwise only trailing `*` may remain, so
        // "mailto:*" also matches "mailto:".
        if (u < url.size()) continue;
        while (p < pattern.size() && pattern[p] == '*') ++p;
        if (p == pattern.size()) return true;
    }
    return false;
}

// Does no pattern check of its own; the open_url command makes it before calling.
Status open_with_default_handler(const std::string& url) { return sys::open_with_system(url); }

Status reveal_in_folder(const std::string& path) {
    auto entry = fs::path_from_utf8(path);
    if (!entry) return fail("Could not reveal " + path + ": " + io_error_text(entry.error()));
    // The status lookup reports a missing entry as an error here and also tells the file manager
    // call whether the path is a folder.
    auto info = fs::status(*entry);
    if (!info) return fail("Could not reveal " + path + ": " + io_error_text(info.error()));
    return sys::reveal_in_file_manager(path, info->is_directory());
}

Plugin opener_plugin() {
    return {"opener", [](Desktop& desktop) -> Result<bool> {
                // The open_url command keeps a reference to this configuration, so it must outlive
                // the registered command.
                const AppConfig& config = desktop.context.config;
                desktop.init_scripts.push_back(kOpenerLinkScript);
                desktop.app.bridge().add_plugin_command(
                    "plugin:opener|open_url", [&config](const nlohmann::json& args) -> Result<std::string> {
                        auto url = PluginArgs("plugin:opener|open_url", args).text("url");
                        if (!url) return fail(url.error());
                        if (!url_in_scope(*url, config.opener_scope)) return fail("Not allowed to open url " + *url);
                        if (auto opened = open_with_default_handler(*url); !opened) return fail(opened.error());
                        // The answer is JSON text, so this is a null value for the page.
                        return std::string("null");
                    });
                desktop.app.bridge().add_plugin_command(
                    "plugin:opener|reveal_item_in_dir", [](const nlohmann::json& args) -> Result<std::string> {
                        auto path = PluginArgs("plugin:opener|reveal_item_in_dir", args).text("path");
                        if (!path) return fail(path.error());
                        if (auto shown = reveal_in_folder(*path); !shown) return fail(shown.error());
                        return std::string("null");
                    });
                return true;
            }};
}

}  // namespace kb::framework
