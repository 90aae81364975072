#include "framework/desktop.hpp"
#include "platform/current_executable.hpp"
#include "platform/process.hpp"

namespace kb::framework {

Plugin process_plugin() {
    return {"process", [](Desktop& desktop) -> Result<bool> {
                // Resolved now: once an update has replaced the program file, the running
                // process's own file name no longer leads to it.
                auto found = sys::current_executable();
                Result<std::filesystem::path> program =
                    found ? Result<std::filesystem::path>(*found)
                          : fail("Could not find the program to restart: " + io_error_text(found.error()));
                desktop.app.bridge().add_plugin_command(
                    "plugin:process|restart", [&desktop, program](const nlohmann::json&) -> Result<std::string> {
                        if (!program) return fail(program.error());
                        // The new process starts once this one has let go of the single-instance
                        // socket; otherwise it would hand itself over to the instance that is ending.
                        desktop.after_exit = [path = *program] { (void)sys::start_detached(path, {}); };
                        desktop.quit();
                        return std::string("null");
                    });
                return true;
            }};
}

}  // namespace kb::framework
