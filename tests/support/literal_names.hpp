#pragma once
// Items made and removed through open folders, under names that a path would read otherwise
// on some systems (`nul.dll`, `Vendor.`, `VST3 `): what an archive, a careless tool or another
// system can leave in a folder.
#include <string_view>

#include "platform/fs.hpp"

namespace kb::test {

// Writes `bytes` to the file at `relative` (`/`-separated) below the existing `folder`,
// making the missing folders on the way, every name taken as written.
void write_literal_file(const fs::Path& folder, std::string_view relative, std::string_view bytes);

// Removes the item `name` of `folder` and everything below it, names taken as written.
void remove_literal_tree(const fs::Path& folder, std::string_view name);

}  // namespace kb::test
