#include "elevated_helper/helper_modes.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "elevated_helper/helper_app_data.hpp"
#include "elevated_helper/helper_protocol.hpp"
#include "elevated_helper/request_processing.hpp"
#include "framework/app.hpp"
#include "model/errors.hpp"
#include "model/helper_documents_json.hpp"
#include "model/json_reader.hpp"
#include "model/utf8.hpp"
#include "platform/process_monitor.hpp"
#include "platform/system.hpp"

namespace kb {

namespace {

using SteadyClock = std::chrono::steady_clock;

Status check_elevated() {
    auto elevated = is_process_elevated();
    if (!elevated) return fail(elevated.error());
    if (!*elevated) return fail("Elevated helper did not receive Windows administrator permission.");
    return {};
}

struct HelperFolders {
    HelperAppData app_data;  // held for the session, with the user who asked
    fs::Folder requests_held;
    fs::Dir requests;
};

// The asking user's app data, opened without links from the root and held (see
// HelperAppData), and its requests folder inside it. Everything the helper writes or deletes
// goes into these folders.
Result<HelperFolders> open_helper_folders() {
    auto user = fs::elevation_requester();
    if (!user) return fail(user.error());
    auto path = helper_app_data_dir();
    if (!path) return fail(path.error());
    auto app_data = open_helper_app_data(*path, *user);
    if (!app_data) return fail(app_data.error());
    // What an older helper left as root's becomes the user's, walked from the held folder.
    fs::give_tree_to_owner(app_data->folder(), *user);
    auto held = open_helper_app_data_folder(*app_data, kElevationRequestsFolder,
                                            "The elevated helper's requests folder cannot be a link.");
    if (!held) return fail(held.error());
    auto requests = fs::open_dir_nofollow(helper_requests_dir(app_data->path));
    if (!requests) return fail(io_error_to_text(requests.error()));
    return HelperFolders{std::move(*app_data), std::move(*held), std::move(*requests)};
}

bool selects(const std::string& name, const std::string& prefix) {
    return name.starts_with(prefix) && name.ends_with(".request.json");
}

std::chrono::seconds whole_seconds_since(SteadyClock::time_point instant) {
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - instant);
}

struct SessionState {
    HelperFolders folders;
    sys::ProcessMonitor application;
    std::string session_id;
    std::string secret;
    std::string prefix;
    SteadyClock::time_point started;
    SteadyClock::time_point last_activity;
    HelperServing serving;
};

Status serve_elevated_requests(SessionState& state, const HelperSessionLimits& limits) {
    for (;;) {
        if (state.application.has_ended()) return {};
        if (whole_seconds_since(state.last_activity) > limits.idle_limit) return {};
        if (whole_seconds_since(state.started) >= limits.total_limit) return {};
        auto entries = state.folders.requests.list();
        if (!entries) return fail(io_error_to_text(entries.error()));
        for (const auto& entry : *entries) {
            const std::string name = utf8::lossy(entry.name);
            if (!selects(name, state.prefix)) continue;
            state.last_activity = SteadyClock::now();
            auto processed =
                process_elevated_request(fs::entry_path(state.folders.requests.path(), entry.name), state.folders.app_data.path,
                                         state.folders.requests, state.session_id, state.secret, state.serving);
            if (!processed) (void)state.folders.requests.rename_replace(entry.name, helper_rejected_name(entry.name));
        }
        std::this_thread::sleep_for(limits.poll_interval);
    }
}

}  // namespace

Result<fs::Path> helper_app_data_dir() {
    auto roaming = sys::get_env_path("APPDATA");
    if (!roaming) return fail("Windows app-data directory is unavailable.");
    return *roaming / framework::kAppIdentifier;
}

void HeartbeatStop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool HeartbeatStop::wait_for(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, interval, [this] { return stopped_; });
}

bool HeartbeatStop::stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void run_helper_heartbeat(HeartbeatStop& stop, const fs::Dir& requests, const std::string& heartbeat_name,
                          std::chrono::milliseconds interval, const std::optional<fs::FileOwner>& owner) {
    // Each beat is a new file of the helper's own that takes the name in one rename, so the
    // name never goes missing and nothing that stands there is ever written or given away.
    const std::string temporary = heartbeat_name + ".tmp";
    while (!stop.stopped()) {
        auto now = sys::unix_time_seconds();
        if (auto file = create_fresh_in(requests, temporary)) {
            bool written = !owner || fs::give_to_owner(*file, *owner).has_value();
            written = written && file->write_all(std::to_string(now ? *now : 0)).has_value();
            file->close();
            if (written) (void)requests.rename_replace(temporary, heartbeat_name);
        }
        if (stop.wait_for(interval)) break;
    }
    (void)requests.remove_file(temporary);
    (void)requests.remove_file(heartbeat_name);
}

Status run_elevated_helper_session(const std::string& session_id, const std::string& secret,
                                   std::uint32_t application_process_id, const HelperSessionLimits& limits) {
    if (auto elevated = check_elevated(); !elevated) return elevated;
    if (!is_helper_id(session_id)) return fail("Elevated helper session ID is invalid.");
    if (!is_helper_secret(secret)) return fail("Elevated helper authentication secret is invalid.");
    auto folders = open_helper_folders();
    if (!folders) return fail(folders.error());
    auto application = sys::open_process_monitor(application_process_id);
    if (!application) return fail("Could not monitor the Kestrelbloom app process: " + io_error_to_text(application.error()));

    const fs::FileOwner owner = folders->app_data.user;
    SessionState state{std::move(*folders), std::move(*application), session_id, secret, session_id + "-",
                       SteadyClock::now(), SteadyClock::now(), HelperServing{}};
    state.serving.app_data = AppDataHandOver{&state.folders.app_data.folder(), owner};
    Status outcome;
    {
        // Leaving the block stops the heartbeat and waits for it to delete its file.
        struct Heartbeat {
            HeartbeatStop stop;
            std::thread thread;
            ~Heartbeat() {
                stop.stop();
                if (thread.joinable()) thread.join();
            }
        } heartbeat;
        try {
            heartbeat.thread = std::thread(run_helper_heartbeat, std::ref(heartbeat.stop), std::cref(state.folders.requests),
                                           helper_heartbeat_name(session_id), limits.heartbeat_interval,
                                           std::optional<fs::FileOwner>(owner));
        } catch (const std::system_error& error) {
            // Without a heartbeat the application never sees the session start; it serves nothing.
            return fail(std::string("Could not start the elevated helper's heartbeat: ") + error.what());
        }
        outcome = serve_elevated_requests(state, limits);
    }
    return outcome;
}

Status run_elevated_helper_once(const std::filesystem::path& request_path, const std::string& secret) {
    if (auto elevated = check_elevated(); !elevated) return elevated;
    auto folders = open_helper_folders();
    if (!folders) return fail(folders.error());
    auto bytes = fs::read_to_string(request_path);
    if (!bytes) return fail(io_error_to_text(bytes.error()));
    auto request = parse_elevated_helper_request(*bytes);
    if (!request) return fail("Elevated install request is malformed: " + json_error_to_text(request.error()));
    HelperServing serving{{}, AppDataHandOver{&folders->app_data.folder(), folders->app_data.user}};
    return process_elevated_request(request_path, folders->app_data.path, folders->requests, request->sessionId, secret,
                                    serving);
}

}  // namespace kb
