#pragma once
// Where a download command finds the app-data folder. The commands ask for it only after the
// checks of their arguments (and, for a download, after the recent-download cache), so a
// folder that cannot be resolved never hides an argument error or a cached answer.
#include <functional>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

using AppDataSource = std::function<Result<fs::Path>()>;

// A source that always gives `app_data`.
inline AppDataSource fixed_app_data(fs::Path app_data) {
    return [folder = std::move(app_data)]() -> Result<fs::Path> { return folder; };
}

}  // namespace kb::download
