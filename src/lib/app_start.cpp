#include "lib/app_start.hpp"

#include <cstdio>

#include "framework/app.hpp"
#include "lib/deep_link_handoff.hpp"
#include "lib/dispatcher.hpp"
#include "platform/current_executable.hpp"
#include "platform/fs.hpp"

namespace kb {

int run_app(std::vector<std::string> arguments) {
    auto executable = sys::current_executable();
    fs::Path program = executable ? *executable : fs::Path(arguments.empty() ? std::string() : arguments[0]);
    framework::App app(std::move(arguments), program);
    framework::AppHandle handle = app.handle();
    app.bridge().set_command_handler([handle](framework::Invocation& invocation) { return dispatch_command(handle, invocation); });

    if (auto setup = setup_deep_link_handoff(handle); !setup) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup.error().c_str());
        return 1;
    }

    // The desktop window is not part of this build yet, so there is no event loop to run.
    std::printf("Kestrelbloom Manager %s: the desktop window is not part of this build yet.\n", KB_VERSION);
    if (auto link = handle.deep_link().current()) {
        for (const auto& url : *link) std::printf("Deep link: %s\n", url.c_str());
    }
    return 0;
}

}  // namespace kb
