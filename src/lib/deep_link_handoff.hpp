#pragma once
// The kestrelbloom:// scheme registration checked at every start, and the hand-off of a
// setup program's file name (given with --installer-filename) as a deep link.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace kb {

// The setup hook: registers the scheme when it is not registered for this executable, then
// hands a setup file name from the process arguments over as a link.
Status setup_deep_link_handoff(const framework::AppHandle& app);

// `arguments` without the program path. The link the setup file name carries, if any.
std::optional<std::string> build_installer_handoff_link(std::span<const std::string> arguments);
// The same rule on the process's own command line (program path first, skipped).
std::optional<std::string> build_installer_handoff_link_from_process(const framework::AppHandle& app);

bool has_exe_extension(std::string_view three);
bool is_catalog_slug(std::string_view text);
bool is_comparison_selection(std::string_view text);

}  // namespace kb
