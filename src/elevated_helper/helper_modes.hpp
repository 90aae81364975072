#pragma once
// The two modes of the elevated helper process, started from the process entry. The helper
// shows nothing and writes no log: a failure is its error sentence, which the entry turns into
// exit code 1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_owner.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// The session's clock. The program keeps the defaults; tests shorten them.
struct HelperSessionLimits {
    std::chrono::seconds idle_limit{1799};     // more whole idle seconds than this end the session
    std::chrono::seconds total_limit{14400};   // this many whole seconds since the start end it
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds heartbeat_interval{500};
};

// The one-shot helper: carries out one request file.
Status run_elevated_helper_once(const std::filesystem::path& request_path, const std::string& secret);

// The helper session: serves the session's request files one at a time until the application
// process ends, the session idles or lives too long, or the requests folder cannot be listed.
Status run_elevated_helper_session(const std::string& session_id, const std::string& secret,
                                   std::uint32_t application_process_id, const HelperSessionLimits& limits = {});

// `APPDATA` joined with the application's identifier.
Result<fs::Path> helper_app_data_dir();

// Tells a waiting heartbeat to end, at once. A plain condition variable: a wait on a stop
// token registers a stop callback, whose hand-off can lose its wake-up with mingw's libstdc++.
class HeartbeatStop {
public:
    void stop();
    // Waits up to `interval`; true once stopped.
    bool wait_for(std::chrono::milliseconds interval);
    bool stopped();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// Rewrites the heartbeat file in the requests folder every interval until stopped, then
// deletes it. Write and delete failures are ignored.
// With `owner`, the file is that user's.
void run_helper_heartbeat(HeartbeatStop& stop, const fs::Dir& requests, const std::string& heartbeat_name,
                          std::chrono::milliseconds interval, const std::optional<fs::FileOwner>& owner = std::nullopt);

}  // namespace kb
