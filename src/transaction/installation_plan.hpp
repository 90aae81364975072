#pragma once
// The copy plan of an extracted package against a chosen plug-in folder. Writes nothing.
#include <string>
#include <vector>

#include "model/install_plan.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

Result<InstallationPlan> build_installation_plan(const fs::Path& extraction_root, const fs::Path& destination_root,
                                                 const std::vector<std::string>& relative_files);

// `base` joined with a relative path as text: one separator between them unless `base` ends in one.
std::string join_path_text(std::string_view base, std::string_view relative);

// The relative text as stored in plans and records: every backslash a forward slash.
std::string forward_slashes(std::string_view relative);

}  // namespace kb
