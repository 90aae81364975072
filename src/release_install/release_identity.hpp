#pragma once
// At most one release of a catalog plug-in is installed. Before an install with a catalog id
// copies anything, the digest of the extracted package is compared with what the history, the
// source receipts and the scanned inventory already hold for that plug-in. Writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/install_plan.hpp"
#include "model/plugin_entry.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr std::string_view kOtherReleaseRefusal =
    "Another installation of this catalog plugin is already present. Kestrelbloom cannot verify that these "
    "releases can coexist. The existing files were left untouched; plugin updates and unverified side-by-side "
    "installs are not supported.";

inline constexpr std::uint64_t kMaxSourcePackageBytes = 2'147'483'648;
inline constexpr std::size_t kMaxSourcePackageFiles = 20'000;

// The release source digest, or nothing when the plug-in id is absent or blank.
Result<std::optional<std::string>> check_release_identity(const fs::Path& app_data, const InstallationPlan& plan,
                                                          const std::optional<std::string>& plugin_id);

// A package as the check walked it (links refused, limits kept), not hashed yet.
struct ReleasePackage {
    fs::Path root;                                // canonical
    std::vector<std::vector<std::string>> files;  // components below the root, in digest order
};

// What the check leaves for the install: the digest, or the package still to hash for it.
struct ReleaseIdentity {
    std::optional<std::string> digest;
    std::optional<ReleasePackage> unhashed;
};

// The check as an install runs it: the same refusals, in the same cases, but when no earlier
// install of the plug-in needs the digest compared, the package is only walked and its hashing
// left for `finish_release_identity`, which the install runs beside its copy. With `owner`,
// every file hashed must belong to that user (the one who asked the elevated helper).
Result<ReleaseIdentity> begin_release_identity(const fs::Path& app_data, const InstallationPlan& plan,
                                               const std::optional<std::string>& plugin_id,
                                               const std::optional<fs::Owner>& owner = std::nullopt);

// Hashes what `begin_release_identity` left unhashed, into `digest`. May run on any thread.
Status finish_release_identity(ReleaseIdentity& identity, const std::optional<fs::Owner>& owner = std::nullopt);

// The digest alone: SHA-256 over every regular file below `source_root`, each as its path
// length, path, size (both lengths unsigned 64-bit little-endian) and content, in component order.
// Files are read through folders opened without following links; a link met there is refused.
Result<std::string> compute_release_source_digest(const fs::Path& source_root);

// True when the list is not empty and every destination already holds its source's bytes.
bool all_planned_files_identical(const std::vector<CopyPlanItem>& files);

Result<std::vector<Entry>> read_inventory_refs(const fs::Path& inventory_path);

}  // namespace kb
