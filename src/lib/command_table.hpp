#pragma once
// The host commands the web page can call: each name with its kind and the function that
// decodes its arguments in order and runs its body.
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "lib/command_args.hpp"
#include "platform/result.hpp"

namespace kb {

enum class CommandKind {
    Sync,   // runs on the event-loop thread, one at a time, in arrival order
    Async,  // runs as a task of the asynchronous runtime
};

// Decodes the arguments and runs the body: the compact JSON answer or the rejection text.
using CommandRunner = Result<std::string> (*)(const framework::AppHandle& app, const CommandArgs& args);

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    CommandRunner run;
};

std::span<const CommandEntry> command_table();

// Exact, case-sensitive match; null for an unknown name.
const CommandEntry* find_command(std::string_view name);

}  // namespace kb
