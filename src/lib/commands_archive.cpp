#include "lib/commands_archive.hpp"

#include "lib/not_available.hpp"

namespace kb {

using framework::AppHandle;

Result<ArchiveInspection> inspect_archive(const std::string&, const std::optional<std::vector<std::string>>&) {
    return not_available("inspect_archive");
}

Result<std::vector<ArchivePlanItem>> plan_archive(const std::string&, const std::string&) { return not_available("plan_archive"); }

Result<ArchiveExtraction> extract_archive(const AppHandle&, const std::string&) { return not_available("extract_archive"); }

Status discard_staged_package(const AppHandle&, const std::string&) { return not_available("discard_staged_package"); }

Result<std::uint64_t> clean_staging(const AppHandle&, bool) { return not_available("clean_staging"); }

Result<std::uint64_t> prune_undone_backups(const AppHandle&, bool) { return not_available("prune_undone_backups"); }

}  // namespace kb
