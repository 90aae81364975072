#pragma once
// Extraction of a staged package into its own folder inside staging, and the discard of a
// staged package with its extraction folder. Both run under the plug-in mutation lock, which
// their callers hold.
#include <string>

#include "archive/archive_limits.hpp"
#include "archive/zip_reader.hpp"
#include "model/archive_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::archive {

// `extracted` in the staging folder, then the lower-case hexadecimal SHA-256 of the archive
// path's text. Both paths are expected in canonical form.
fs::Path staged_extraction_folder(const fs::Path& staging_folder, const fs::Path& archive_path);

// Extracts the archive at `path`, which must lie inside `staging` of the app-data folder,
// applying the limits and the safe path rule again as it writes.
Result<ArchiveExtraction> extract_staged_archive(const fs::Path& app_data_folder, const std::string& path,
                                                const ArchiveLimits& limits = {});

// Removes a staged package lying directly in `staging_folder` (as joined, not canonical) whose
// name begins with 64 hexadecimal digits and "-", together with its extraction folder.
Status discard_staged_archive(const fs::Path& staging_folder, const std::string& path);

std::string describe_zip_entry_error(const ZipError& error);
std::string describe_unsafe_zip_entry(const ZipEntry& entry);

}  // namespace kb::archive
