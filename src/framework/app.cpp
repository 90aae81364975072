/*
 * Builds the application object and answers the handle's questions about it. The handle only
 * forwards to the App it points at, except for the folders and the version, which it finds without
 * it. Construction also registers the command that reports the current deep link.
 */
#include "framework/app.hpp"

#include "platform/known_folders.hpp"

namespace kb::framework {

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    auto roaming = known_folders::roaming_app_data();
    if (!roaming) return fail("unknown path");
    return *roaming / kAppIdentifier;
}

Result<std::filesystem::path> AppHandle::documents_dir() const {
    auto documents = known_folders::documents();
    if (!documents) return fail("unknown path");
    return *documents;
}

std::string_view AppHandle::version() const { return KB_VERSION; }

const download::DownloadOptions& AppHandle::download_options() const { return app_->download_options(); }

const ElevationOptions& AppHandle::elevation_options() const { return app_->elevation_options(); }

Runtime& AppHandle::runtime() const { return app_->runtime(); }

DeepLink& AppHandle::deep_link() const { return app_->deep_link(); }

const std::vector<std::string>& AppHandle::process_arguments() const { return app_->process_arguments(); }

Window* AppHandle::get_window(std::string_view label) const { return app_->window(label); }

// The App keeps ownership; the pointer is valid only as long as the window stays in the list.
Window* App::window(std::string_view label) const {
    for (const auto& window : windows_)
        if (window->label() == label) return window.get();
    return nullptr;
}

// Members are built in the order the class declares them, so the loop already exists when the
// bridge receives it.
App::App(std::vector<std::string> process_arguments, std::filesystem::path executable,
         download::DownloadOptions download_options, ElevationOptions elevation_options)
    : process_arguments_(std::move(process_arguments)),
      download_options_(std::move(download_options)),
      elevation_options_(std::move(elevation_options)),
      bridge_(loop_),
      deep_link_({std::string(kDeepLinkScheme)}, std::move(executable)) {
    deep_link_.take_start_arguments(process_arguments_);
    bridge_.add_plugin_command("plugin:deep-link|get_current", [this](const nlohmann::json&) -> Result<std::string> {
        auto current = deep_link_.current();
        if (!current) return std::string("null");
        // With `replace`, invalid UTF-8 in the link becomes U+FFFD; the default handler would
        // throw.
        return nlohmann::json(*current).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

// Runs before any member is destroyed, so tasks still finishing find the whole App intact.
App::~App() { runtime_.shut_down(); }

}  // namespace kb::framework
