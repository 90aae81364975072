#pragma once
// The framework context the build generates from config/: the application configuration,
// the embedded page, the window icon and the page's permission table.
#include <cstdint>
#include <span>
#include <string_view>

#include "framework/app_config.hpp"
#include "framework/embedded_assets.hpp"

namespace kb::framework {

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const unsigned char> rgba;  // width * height pixels, four bytes each
};

struct FrameworkContext {
    AppConfig config;  // its script-src carries the hashes of the page's scripts
    std::span<const EmbeddedAsset> assets;
    WindowIcon default_window_icon;
};

// What the build wrote into the program (defined by the generated source).
namespace generated {
std::string_view config_json();
std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-<base64>'" for each script file of the page.
std::span<const std::string_view> script_hash_sources();
WindowIcon window_icon();
}  // namespace generated

// The complete context. It has no error result: the build already refused a configuration it
// could not read, so a failure here throws (a panic of the configuration thread).
FrameworkContext build_generated_context(std::span<const EmbeddedAsset> assets);

// The body of the configuration thread: the context over the embedded assets.
FrameworkContext run_context_creation_thread();

}  // namespace kb::framework
