#pragma once
// The application configuration, fixed at build time from config/app.conf.json. The build
// reads it with `parse_app_config` too, so a configuration that cannot be read fails the build.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kb::framework {

struct WindowConfig {
    std::string label;
    std::string url;  // a path of the embedded assets
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // with {{target}}, {{arch}} and {{current_version}}
    std::string pubkey;                  // base64 of the minisign public-key text
    std::string windows_install_mode;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::string package_author;
    std::string frontend_dist;  // relative to the configuration's folder
    std::string dev_url;
    std::vector<WindowConfig> windows;
    std::string window_icon;  // relative to the configuration's folder
    // Directive name and its sources, in the order they are sent.
    std::vector<std::pair<std::string, std::vector<std::string>>> csp;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> bundle_resources;
    std::vector<std::string> deep_link_schemes;
    UpdaterConfig updater;
    std::vector<std::string> capability_windows;  // the windows the permissions apply to
    std::vector<std::string> opener_scope;        // URL patterns, `*` matching any run of characters
    std::vector<std::string> permissions;         // the framework operations the page may call
};

// Reads the configuration text. Fails with a sentence naming the first key that is missing,
// of the wrong type, or out of range (the version must be a semantic version).
Result<AppConfig> parse_app_config(std::string_view json_text);

bool is_semantic_version(std::string_view text);

// The policy text sent with the page: "directive source source; directive source ...".
std::string content_security_policy(const AppConfig& config);

// Adds a source to a directive, creating the directive at the end when it is missing.
void add_csp_source(AppConfig& config, std::string_view directive, std::string source);

const WindowConfig* find_window(const AppConfig& config, std::string_view label);

}  // namespace kb::framework
