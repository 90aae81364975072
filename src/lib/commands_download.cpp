#include "lib/commands_download.hpp"

#include "lib/not_available.hpp"

namespace kb {

using framework::AppHandle;

Result<StagedPackage> download_package(const AppHandle&, const std::string&, const std::optional<std::string>&) {
    return not_available("download_package");
}

Result<StagedPackage> download_plugins4free_package(const AppHandle&, const Plugins4FreeDownloadSource&,
                                                    const std::optional<std::string>&, const std::optional<std::string>&) {
    return not_available("download_plugins4free_package");
}

Result<StagedPackage> stage_selected_archive(const AppHandle&, const std::string&) {
    return not_available("stage_selected_archive");
}

}  // namespace kb
