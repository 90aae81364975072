#pragma once
// Bodies of the commands that belong to the shell itself.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace kb {

// A one-line greeting; left from the project template.
std::string greet(const std::string& name);

// Whether the Desktop Terms were accepted during setup: the registry value
// HKCU\Software\Kestrelbloom\Manager\AcceptedDesktopTerms is exactly "1". Never fails.
bool accepted_installer_terms();

// Always refuses: scanned plug-ins are never deleted directly. The inventory and the profiles
// are read first, so a damaged file reports its own failure.
Result<std::uint64_t> uninstall_scanned_plugin(const framework::AppHandle& app, const std::vector<std::string>& paths,
                                               bool confirmed);

}  // namespace kb
