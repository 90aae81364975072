#pragma once
// Application start-up: the framework's app with its plug-ins, the setup hook and the command
// handler, then the event loop.
#include <string>
#include <vector>

namespace kb {

// `arguments` with the program path first. Returns the process's exit code.
int run_app(std::vector<std::string> arguments);

}  // namespace kb
