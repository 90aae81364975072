#pragma once
// The package backup store: verified copies of reviewed package archives, kept in the
// app-data folder under "package-backups", one folder per catalog plug-in named by the
// SHA-256 of its id, holding "catalog.json" (the owner) and one "<sha256>.zip" per pin.
//
// Nothing in memory, no lock: every new file is complete, verified and flushed under a
// temporary name before one rename puts it in place, so overlapping calls see whole files.
// Every path inside the store is built on the canonical app-data folder, and every folder or
// file is checked to canonicalise to exactly the path built for it, which refuses links.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/package_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// A package copied into or out of the store may hold at most this many bytes (2 GiB).
inline constexpr std::uint64_t kPackageBackupSizeLimit = 2147483648ULL;

// Plug-in id to the ascending pins of its saved packages; only ids with at least one pin.
using PackageBackupPinMap = std::map<std::string, std::vector<std::string>>;

// ---- Operations -------------------------------------------------------------------------

Status store_package_backup(const fs::Path& app_data, std::string_view plugin_id, std::string_view plugin_name,
                            std::string_view expected_sha256, const fs::Path& staged_path);

Result<PackageBackupPinMap> list_package_backup_pins(const fs::Path& app_data, const std::vector<std::string>& plugin_ids);

// None when no saved package of that plug-in has that digest.
Result<std::optional<StagedPackage>> restore_backup_to_staging(const fs::Path& app_data, std::string_view plugin_id,
                                                               std::string_view expected_sha256);

Status delete_package_backups(const fs::Path& app_data, std::string_view plugin_id);

Result<std::vector<PackageBackupSummary>> collect_package_backup_inventory(const fs::Path& app_data);

// ---- Building blocks --------------------------------------------------------------------

// The plug-in folder's name: the lower-case hexadecimal SHA-256 of the id's bytes.
Result<std::string> hash_plugin_backup_folder(std::string_view plugin_id);

// The digest in lower case, white space around it removed.
Result<std::string> check_reviewed_sha256(std::string_view text);

// The canonical app-data folder, or the held path itself for a folder held open
// (fs::path_through); none when it does not exist.
Result<std::optional<fs::Path>> check_app_data_folder(const fs::Path& app_data);

// The canonical child folder of a canonical `base`, or its path below a held `base`; none when
// it does not exist.
Result<std::optional<fs::Path>> open_child_folder(const fs::Path& base, std::string_view name, bool create);

// The canonical plug-in folder; none when it or "package-backups" does not exist.
Result<std::optional<fs::Path>> open_plugin_backup_folder(const fs::Path& app_data, std::string_view plugin_id,
                                                          bool create);

// The file at a path built on canonical folders, opened for reading; none when it does not exist.
Result<std::optional<fs::File>> check_local_package_file(const fs::Path& path);

// The pins of a canonical plug-in folder, ascending.
Result<std::vector<std::string>> list_backup_pins_in(const fs::Path& folder);

struct VerifiedCopy {
    fs::Path path;
    std::uint64_t size = 0;
};

// Copies `source` to `name` in `folder` through a new temporary file, hashing on the way, and
// moves it into place only when the bytes hash to `expected`. `limit` is the size limit (a
// parameter so tests need not write 2 GiB).
Result<VerifiedCopy> copy_package_verified(fs::File& source, const fs::Path& folder, std::string_view name,
                                           std::string_view expected, std::uint64_t limit = kPackageBackupSizeLimit);

}  // namespace kb
