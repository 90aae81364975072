#include <glib.h>

#include "framework/desktop.hpp"
#include "platform/current_executable.hpp"
#include "platform/fs.hpp"

namespace kb::framework {

Plugin process_plugin() {
    return {"process", [](Desktop& desktop) -> Result<bool> {
                // Resolved now: once an update has replaced the program file, the running
                // process's own file name no longer leads to it.
                auto found = sys::current_executable();
                auto found_text = found ? fs::path_to_utf8(*found) : IoResult<std::string>(std::unexpected(found.error()));
                Result<std::string> program =
                    found_text ? Result<std::string>(*found_text)
                               : fail("Could not find the program to restart: " + io_error_text(found_text.error()));
                desktop.app.bridge().add_plugin_command(
                    "plugin:process|restart", [&desktop, program](const nlohmann::json&) -> Result<std::string> {
                        if (!program) return fail(program.error());
                        // The new process starts once this one has let go of the single-instance
                        // socket; otherwise it would hand itself over to the instance that is ending.
                        desktop.after_exit = [path = *program] {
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
