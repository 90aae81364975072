#pragma once
// The command handler the framework's bridge routes the page's calls to.
#include "framework/app.hpp"
#include "framework/bridge.hpp"

namespace kb {

// True when the name is one of the host commands: the call is then answered here, at once
// (synchronous) or when its task ends (asynchronous). False leaves the call to the framework,
// which rejects it with "Command {} not found".
bool dispatch_command(const framework::AppHandle& app, framework::Invocation& invocation);

}  // namespace kb
