/*
 * Parses the built-in configuration and joins it with the assets and window icon; a parse error is
 * thrown.
 */
#include "framework/generated_context.hpp"

#include <stdexcept>

namespace kb::framework {

FrameworkContext build_generated_context(std::span<const EmbeddedAsset> assets) {
    auto config = parse_app_config(generated::config_json());
    if (!config) throw std::runtime_error(config.error());
    // Each script hash extends the policy before the configuration is moved into the context.
    for (std::string_view source : generated::script_hash_sources())
        add_csp_source(*config, "script-src", std::string(source));
    return FrameworkContext{std::move(*config), assets, generated::window_icon()};
}

FrameworkContext run_context_creation_thread() { return build_generated_context(generated::embedded_assets()); }

}  // namespace kb::framework
