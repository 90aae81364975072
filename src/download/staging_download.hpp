#pragma once
// The download of one package into the private staging folder: one GET, status and size
// checked on the response head before any file exists, the body counted, hashed and written
// to a temporary file, the digest compared with the pinned one, the file renamed to
// "{sha256}-{name}". No failure leaves a temporary file behind.
#include <optional>
#include <string>
#include <string_view>

#include "download/download_client.hpp"
#include "download/url.hpp"
#include "model/package_records.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

inline constexpr const char* kUserAgent = "Kestrelbloom Manager/0.1";

// The staging folder of an app-data folder, as downloads and local staging use it.
fs::Path staging_folder(const fs::Path& app_data);

// Downloads `request_url` into `staging`. The size limit is the client's.
Result<StagedPackage> download_to_staging(DownloadClient& client, const url::Url& request_url,
                                          const fs::Path& staging,
                                          const std::optional<std::string>& expected_sha256);

// The {name} of a staged download: the last non-empty path segment, sanitised, or "package.bin".
std::string download_file_name(const url::Url& url);

// Every character other than ASCII letters, digits, blank, "-", "." and "_" becomes "_".
std::string sanitize_file_name(std::string_view text);

// Passes a successful rename on; for a failed one returns its describe_io_error sentence after
// deleting the temporary file.
Status discard_temp_download_on_error(IoResult<void> renamed, fs::TempFile& temp);

}  // namespace kb::download
