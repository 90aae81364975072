#pragma once
// The desktop application: plug-ins started in the order they were registered, the windows
// of the configuration, the setup hook, and the window's event loop on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/generated_context.hpp"
#include "framework/single_instance.hpp"
#include "framework/updater.hpp"
#include "platform/result.hpp"

namespace kb::framework {

// The application while it runs, as the plug-ins see it. Main thread only.
struct Desktop {
    App& app;
    const FrameworkContext& context;
    // Scripts every window runs in its page before the page's own.
    std::vector<std::string> init_scripts;
    // Held while this process is the first instance.
    std::unique_ptr<InstanceListener> instance_listener;
    // Stops the event loop; the windows close and `run` returns.
    std::function<void()> quit;
    // What runs once the event loop has stopped and the instance listener is gone (a restart).
    std::function<void()> after_exit;
    // When a plug-in ends the process before the windows exist: its exit code, and the sentence
    // written to standard error (none when empty).
    int exit_code = 0;
    std::string exit_message;
};

struct Plugin {
    std::string name;
    // Runs before the windows exist. False ends this process at once with the desktop's exit
    // code and message (0 and none for a second start that handed over); an error ends start-up.
    std::function<Result<bool>(Desktop&)> start;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;

class Builder {
public:
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);

    // Starts the plug-ins, creates the windows, runs the setup hook, shows the windows and runs
    // the event loop until the last window closes. Answers the process's exit code, or the
    // whole fatal message when the application cannot run.
    Result<int> run(const FrameworkContext& context, std::vector<std::string> arguments);

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
};

// The framework's plug-ins.
Plugin single_instance_plugin(std::function<void(const AppHandle&, std::vector<std::string>, std::string)> callback);
Plugin opener_plugin();
Plugin deep_link_plugin();
Plugin dialog_plugin();
Plugin process_plugin();
Plugin updater_plugin(UpdaterSeam seam = {});

}  // namespace kb::framework
