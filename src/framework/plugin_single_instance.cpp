#include <unistd.h>

#include <filesystem>

#include "framework/desktop.hpp"
#include "platform/fs.hpp"

namespace kb::framework {

Plugin single_instance_plugin(std::function<void(const AppHandle&, std::vector<std::string>, std::string)> callback) {
    return {"single-instance", [callback = std::move(callback)](Desktop& desktop) -> Result<bool> {
                App& app = desktop.app;
                std::error_code ec;
                // Handed on as text, as the arguments are.
                std::string cwd = fs::path_text(std::filesystem::current_path(ec));
                SecondStart start{app.process_arguments(), cwd};
                // Without a private folder or socket the program still runs, as a separate instance.
                auto folder = single_instance_folder(desktop.context.config.identifier);
                if (!folder) return true;
                auto claimed = claim_single_instance(*folder, start, [&app, callback](SecondStart second) {
                    AppHandle handle = app.handle();
                    app.event_loop().post([handle, callback, second = std::move(second)]() mutable {
                        callback(handle, std::move(second.arguments), std::move(second.working_directory));
                    });
                });
                if (!claimed) return true;
                if (std::holds_alternative<Forwarded>(*claimed)) return false;
                // An instance runs but did not take this command line: this start still ends.
                if (auto* refused = std::get_if<NotHandedOver>(&*claimed)) {
                    desktop.exit_code = 1;
                    desktop.exit_message = refused->sentence;
                    return false;
                }
                desktop.instance_listener = std::move(std::get<std::unique_ptr<InstanceListener>>(*claimed));
                return true;
            }};
}

}  // namespace kb::framework
