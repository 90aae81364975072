#pragma once
// `installed-package-sources.json`: which package digest each install transaction came from.
#include <optional>
#include <string>
#include <vector>

#include "model/package_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr const char* kSourceReceiptsFileName = "installed-package-sources.json";

// A missing file means no receipts; any other failure to read it fails.
Result<std::vector<SourceReceipt>> read_source_receipts(const fs::Path& app_data);

// Replaces any receipt of the transaction and appends the new one; nothing happens unless both
// the plug-in id and the digest are known.
Status record_source_receipt(const fs::Path& app_data, const std::string& transaction_id,
                             const std::optional<std::string>& plugin_id,
                             const std::optional<std::string>& source_digest);

}  // namespace kb
