#pragma once
// The application's side of handing work to the elevated helper: one helper session per
// application, reused while its heartbeat is fresh and otherwise started anew through the
// elevation prompt, and the signed request file of each submission.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/elevation_options.hpp"
#include "model/helper_documents.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

struct ElevatedHelperSession {
    std::string session_id;
    std::string secret;
};

// The one place the application holds the secret: empty until a start succeeds, then the
// latest started session. Never emptied.
struct ElevatedSessionSlot {
    std::mutex mutex;
    std::optional<ElevatedHelperSession> session;
    bool broken = false;  // an earlier holder failed while holding the lock
};

// The application's process-wide slot.
ElevatedSessionSlot& elevated_session_slot();

// Starts the helper program with administrator rights: success once it runs, else the
// system's text of why not.
using ElevatedLauncher = std::function<Result<void>(const sys::ElevatedStart&)>;

// Everything a submission needs besides its work.
struct HelperLaunch {
    ElevatedLauncher launcher;
    std::optional<fs::Path> program;  // none: the running executable
    std::chrono::milliseconds prompt_deadline{90'000};
    std::chrono::milliseconds start_deadline{10'000};
};

// The launch the options describe: pkexec, or the scripted prompt of a test.
HelperLaunch helper_launch_from_options(const ElevationOptions& options);

// Checks the work, makes sure a session of this application is alive, writes the signed
// request and answers its ticket. `app_data` is the framework's answer, reported only after the
// work passed its checks.
Result<ElevatedRequestTicket> submit_elevated_request(ElevatedSessionSlot& slot, const HelperLaunch& launch,
                                                      const Result<fs::Path>& app_data,
                                                      const std::vector<HelperInstallOperation>& operations,
                                                      const std::optional<HelperRemoval>& removal);

}  // namespace kb
