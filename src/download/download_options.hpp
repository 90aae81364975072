#pragma once
// The settings of the download client. A separate header because the application handle
// carries them too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kb::download {

// Settings of one client. The program uses the defaults; tests, and the driver under its test
// flags, point the client at a loopback server through `connect_to` and
// `root_certificates_pem` and shorten the limits.
struct DownloadOptions {
    // PEM roots to trust instead of the built-in set.
    std::optional<std::string> root_certificates_pem;
    // "host:port:connect-host:connect-port" entries: requests for host:port go to the other address.
    std::vector<std::string> connect_to;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds request_timeout{60'000};
    // The size limit of a package: exactly this many bytes pass, one more fails.
    std::uint64_t package_size_limit = std::uint64_t{1} << 31;
};

}  // namespace kb::download
