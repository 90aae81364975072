#pragma once
// The anonymous identity of a library connected to the maker's web service, kept in
// `connected-library-id.txt` in the app-data folder. The first valid proposal becomes the
// identity; it is never replaced, only erased on request.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace kb {

// Returns the stored identity, or stores `candidate` when none is stored yet.
Result<std::string> load_library_identity(const std::filesystem::path& app_data, const std::string& candidate);

// Deletes the stored identity; erasing when none is stored succeeds.
Status erase_library_identity(const std::filesystem::path& app_data);

}  // namespace kb
