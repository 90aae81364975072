#pragma once
// The body of stage_selected_archive: a ZIP file the user picked, copied into staging under
// "{sha256}-{name}" and hashed on the way.
#include <cstdint>
#include <string_view>

#include "model/package_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

// `app_data` is the app-data folder as the framework resolved it; a failed resolution is
// answered only after the picked file was checked and opened. `size_limit` stays at its default
// in the program.
Result<StagedPackage> stage_selected_archive_core(const Result<fs::Path>& app_data, std::string_view path,
                                                  std::uint64_t size_limit = std::uint64_t{1} << 31);

}  // namespace kb::download
