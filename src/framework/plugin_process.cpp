#include <glib.h>

#include "framework/desktop.hpp"
#include "platform/current_executable.hpp"

namespace kb::framework {

Plugin process_plugin() {
    return {"process", [](Desktop& desktop) -> Result<bool> {
                desktop.app.bridge().add_plugin_command(
                    "plugin:process|restart", [&desktop](const nlohmann::json&) -> Result<std::string> {
                        auto program = sys::current_executable();
                        if (!program) return fail("Could not find the program to restart: " + io_error_text(program.error()));
                        // The new process starts once this one has let go of the single-instance
                        // socket; otherwise it would hand itself over to the instance that is ending.
                        desktop.after_exit = [path = program->string()] {
                            const gchar* argv[] = {path.c_str(), nullptr};
                            g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                          nullptr, nullptr);
                        };
                        desktop.quit();
                        return std::string("null");
                    });
                return true;
            }};
}

}  // namespace kb::framework
