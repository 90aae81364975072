#include "framework/desktop.hpp"

namespace kb::framework {

// The updater's page interface. The signed-feed check and the package install are not part
// of this build: the check finds no update, so there is never one to download or install.
Plugin updater_plugin() {
    return {"updater", [](Desktop& desktop) -> Result<bool> {
                Bridge& bridge = desktop.app.bridge();
                bridge.add_plugin_command("plugin:updater|check",
                                          [](const nlohmann::json&) { return Result<std::string>("null"); });
                for (const char* name : {"plugin:updater|download", "plugin:updater|install",
                                         "plugin:updater|download_and_install"})
                    bridge.add_plugin_command(name, [](const nlohmann::json&) -> Result<std::string> {
                        return fail("There is no update to install.");
                    });
                return true;
            }};
}

}  // namespace kb::framework
