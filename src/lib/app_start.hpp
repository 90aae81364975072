#pragma once
// Application start-up: the framework's application with its plug-ins, the setup hook and the
// command handler, the configuration built on a thread of its own, then the window's event loop.
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/desktop.hpp"

namespace kb {

// `arguments` with the program path first. Returns the process's exit code: 0 when the
// application ran (or handed this start over to the running instance), 101 after a fatal
// start-up failure, whose message went to standard error. `extra_plugins` start after the
// framework's own; the program passes none (window tests add a probe of the page).
int run_app(std::vector<std::string> arguments, std::vector<framework::Plugin> extra_plugins = {});

// A later start of the program, run in the first instance on its event loop: its link and its
// setup-file hand-off reach the page, and the window `main` comes forward.
void handle_second_instance(const framework::AppHandle& app, std::vector<std::string> arguments,
                            std::string working_directory);

}  // namespace kb
