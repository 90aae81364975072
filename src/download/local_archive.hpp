#pragma once
// The body of stage_selected_archive: a ZIP file the user picked, copied into staging under
// "{sha256}-{name}" and hashed on the way.
#include <cstdint>
#include <string_view>

#include "download/app_data_source.hpp"
#include "model/package_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

// The app-data folder is asked for only once the picked file has passed its checks and is open.
// `size_limit` stays at its default in the program.
Result<StagedPackage> stage_selected_archive_core(const AppDataSource& app_data, std::string_view path,
                                                  std::uint64_t size_limit = std::uint64_t{1} << 31);
inline Result<StagedPackage> stage_selected_archive_core(const fs::Path& app_data, std::string_view path,
                                                         std::uint64_t size_limit = std::uint64_t{1} << 31) {
    return stage_selected_archive_core(fixed_app_data(app_data), path, size_limit);
}

}  // namespace kb::download
