#pragma once
// What the application and the elevated helper agree on: ids and the secret, the signed
// request document, the file names in "elevation-requests", the atomic writer of both sides,
// and the heartbeat's freshness.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/helper_documents.hpp"
#include "platform/file_owner.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr std::string_view kElevationRequestsFolder = "elevation-requests";
// A heartbeat written this long ago still counts; a moment more does not.
inline constexpr std::chrono::milliseconds kHeartbeatFreshness{3000};

// Session and request ids: 1 to 64 of a-z, 0-9 and "-", the first a letter or digit.
bool is_helper_id(std::string_view text);
// The secret: exactly 64 hexadecimal characters, either letter case.
bool is_helper_secret(std::string_view text);

// 16 and 32 random bytes as lower-case hexadecimal text.
std::string make_helper_session_id();
std::string make_helper_secret();

// SHA-256 over the clock, this process's id, the wall-clock time in 100-nanosecond intervals
// and every operation's id and plug-in id: unique even for two equal requests.
Result<std::string> make_helper_request_id(const std::vector<HelperInstallOperation>& operations);

// SHA-256 over secret, the compact request with an empty authTag, and the secret again.
Result<std::string> compute_request_auth_tag(const ElevatedHelperRequest& request, std::string_view secret);
// Equal length and every byte equal, looked at without an early exit.
bool auth_tags_equal(std::string_view expected, std::string_view given);

// "needs-attention" when some item did not verify; the helper's status of a finished request.
bool has_unverified_result_item(const std::vector<HelperInstallResultItem>& items);

// The file names of one request and the session's heartbeat.
std::string helper_request_name(std::string_view session_id, std::string_view request_id);
std::string helper_running_name(std::string_view session_id, std::string_view request_id);
std::string helper_result_name(std::string_view session_id, std::string_view request_id);
std::string helper_heartbeat_name(std::string_view session_id);
// The name with its last extension "json" replaced by "rejected"; unchanged without one.
std::string helper_rejected_name(std::string_view request_name);

fs::Path helper_requests_dir(const fs::Path& app_data);
fs::Path helper_request_path(const fs::Path& app_data, std::string_view session_id, std::string_view request_id);
fs::Path helper_running_path(const fs::Path& app_data, std::string_view session_id, std::string_view request_id);
fs::Path helper_result_path(const fs::Path& app_data, std::string_view session_id, std::string_view request_id);
fs::Path helper_heartbeat_path(const fs::Path& app_data, std::string_view session_id);

// The atomic writer by path (the application's requests): "{target}.tmp" in full, then one
// replacing rename. No flush; a temporary file left by a failure stays.
Status write_elevated_helper_request(const fs::Path& target, const ElevatedHelperRequest& request);
Status write_elevated_helper_result(const fs::Path& target, const ElevatedHelperResult& result);
// A file the helper makes inside an open folder: whatever stands at the name (a planted link
// or a second name of another file) is removed, never written through or given away, and the
// file is created new.
IoResult<fs::File> create_fresh_in(const fs::Dir& folder, const std::string& name);

// The same inside an open folder, links at the names not followed (the helper's results).
// With `owner`, the file is that user's before it takes its name.
Status write_elevated_helper_result_in(const fs::Dir& folder, const std::string& name, const ElevatedHelperResult& result,
                                       const std::optional<fs::FileOwner>& owner = std::nullopt);

// A heartbeat last written at `modified` is fresh at `now` when it is not in the future and at
// most three seconds old.
bool heartbeat_time_is_fresh(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now);
// Whether the session's heartbeat file was written at most three seconds ago; a missing or
// unreadable file is not fresh.
bool helper_heartbeat_is_fresh(const fs::Path& app_data, std::string_view session_id);

}  // namespace kb
