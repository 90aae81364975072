/*
 * Declares archive inspection and planning, which only read and work from a path, and the
 * operations that use the app handle to find the app-data folder and hold the plug-in lock while
 * they change staging or backups.
 */
#pragma once
// Bodies of the staging and archive commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

Result<ArchiveInspection> inspect_archive(const std::string& path, const std::optional<std::vector<std::string>>& recipe_paths);
// Runs its own inspection, without recipe paths, before planning.
Result<std::vector<ArchivePlanItem>> plan_archive(const std::string& path, const std::string& destination_key);
Result<ArchiveExtraction> extract_archive(const framework::AppHandle& app, const std::string& path);
Status discard_staged_package(const framework::AppHandle& app, const std::string& path);
// Both answer the number of bytes removed.
Result<std::uint64_t> clean_staging(const framework::AppHandle& app, bool confirmed);
Result<std::uint64_t> prune_undone_backups(const framework::AppHandle& app, bool confirmed);

}  // namespace kb
