/*
 * Gets a request from the application to a running elevated helper. A submission checks its work,
 * takes the live session from the slot or starts a new one, then writes a request file tagged with
 * that session's secret. A start runs on a detached thread, which reports through a shared channel
 * whether the launch worked, while the submission polls for the new session's heartbeat. The
 * slot's mutex is held for the whole start, so simultaneous submissions queue up and share one
 * prompt and one session.
 */
#include "elevated_helper/helper_session.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "elevated_helper/helper_handover.hpp"
#include "elevated_helper/helper_protocol.hpp"
#include "elevated_helper/request_execution.hpp"
#include "model/errors.hpp"
#include "platform/current_executable.hpp"
#include "platform/system.hpp"

namespace kb {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Carries the launch thread's one report to the waiting submission.
struct LaunchChannel {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the launcher has answered; then success or the reason for failure. The waiter
    // takes it out once and goes on to wait for the heartbeat alone.
    std::optional<Status> report;
    // Also set after a normal report, when the sender is destroyed at the end of its thread. It
    // means failure only while no report has been seen.
    bool sender_gone = false;
};

// The launch thread's end of the channel; dropping it without a report tells the waiter.
class LaunchSender {
public:
    explicit LaunchSender(std::shared_ptr<LaunchChannel> channel) : channel_(std::move(channel)) {}
    // Moving empties the source's pointer, so the temporaries passed on the way into the thread do
    // not announce a departed sender when they are destroyed.
    LaunchSender(LaunchSender&&) noexcept = default;
    LaunchSender(const LaunchSender&) = delete;
    ~LaunchSender() {
        if (!channel_) return;
        // The lock is a local of the destructor's body and is released before the member channel_
        // goes, so the mutex still exists when it is unlocked even if this was the last owner.
        std::lock_guard lock(channel_->mutex);
        channel_->sender_gone = true;
        channel_->changed.notify_all();
    }
    // A receiver that gave up no longer looks; the report is then dropped with the channel.
    void send(Status outcome) {
        std::lock_guard lock(channel_->mutex);
        channel_->report = std::move(outcome);
        channel_->changed.notify_all();
    }

private:
    std::shared_ptr<LaunchChannel> channel_;
};

// Marks the slot broken when its holder leaves by an exception.
class BreakSlotOnUnwind {
public:
    // Remembers how many exceptions were already in flight. A guard built while another exception
    // unwinds starts at 1, and only a rise to 2 counts as its own scope failing; an ordinary
    // failed Result leaves the slot usable.
    explicit BreakSlotOnUnwind(ElevatedSessionSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
    ~BreakSlotOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) slot_.broken = true;
    }

private:
    ElevatedSessionSlot& slot_;
    int exceptions_;
};

// Runs on the launch thread, because the launcher may not answer before the user has dealt with
// the prompt. A failure before the launcher is called comes back the same way as a refused prompt,
// through the channel.
Status launch_elevated_helper_process(const HelperLaunch& launch, const ElevatedHelperSession& session,
                                      std::uint32_t process_id, const fs::Path& app_data) {
    fs::Path program;
    if (launch.program) {
        program = *launch.program;
    } else {
        auto executable = sys::current_executable();
        if (!executable) return fail(io_error_to_text(executable.error()));
        program = *executable;
    }
    // The secret and the environment the elevated start resets go through standard input; the
    // command line, which other processes can read, keeps only the mode and the two ids.
    auto app_data_parent = fs::path_to_utf8(app_data.parent_path());
    if (!app_data_parent) return fail(io_error_to_text(app_data_parent.error()));
    sys::ElevatedStart start{program,
                             {"--elevated-install-session", session.session_id, std::to_string(process_id)},
                             encode_helper_handover(make_helper_handover(session.secret, *app_data_parent))};
    auto started = launch.launcher(start);
    if (!started) return fail("Windows administrator permission was cancelled or unavailable: " + started.error());
    return {};
}

// Everything is taken by value: the submission may time out and return while the prompt is still
// open, and this detached thread must not refer to its locals.
void run_helper_launch_thread(HelperLaunch launch, ElevatedHelperSession session, fs::Path app_data, LaunchSender sender) {
    sender.send(launch_elevated_helper_process(launch, session, sys::current_process_id(), app_data));
}

// Waits in two phases. Until the launcher reports, the prompt deadline runs; a successful report
// starts a fresh start deadline. With the defaults, a report after 30 s moves the limit to 40 s,
// and the longest wait is about 100 s. Success is decided by the heartbeat alone, even if it
// appears before the report.
Status wait_for_elevated_helper_start(LaunchChannel& channel, const fs::Path& app_data, const std::string& session_id,
                                      const HelperLaunch& launch) {
    auto deadline = SteadyClock::now() + launch.prompt_deadline;
    bool reported = false;
    for (;;) {
        // Looked at before the deadline, so a heartbeat that arrives during the last pass still
        // counts.
        if (helper_heartbeat_is_fresh(app_data, session_id)) return {};
        const auto now = SteadyClock::now();
        const auto left = deadline > now ? deadline - now : SteadyClock::duration::zero();
        if (left == SteadyClock::duration::zero()) {
            if (reported) return fail("The administrator helper did not start. Try again after checking Windows permissions.");
            return fail("Timed out waiting for Windows administrator permission. Dismiss any remaining Windows prompt "
                        "before trying again.");
        }
        // A heartbeat does not signal the channel, so no pass is longer than 100 ms; the last one
        // shrinks to the time left.
        const auto pass = std::min<SteadyClock::duration>(left, 100ms);
        if (reported) {
            // After the report the channel has nothing more to say, and its sender is soon gone.
            // Waiting on the condition would then return at once and turn this loop into a busy
            // one.
            std::this_thread::sleep_for(pass);
            continue;
        }
        std::unique_lock lock(channel.mutex);
        channel.changed.wait_for(lock, pass, [&] { return channel.report.has_value() || channel.sender_gone; });
        // The report is examined before sender_gone, because the thread may report and end before
        // this waiter wakes. In the other order a successful launch could be taken for a lost one.
        if (channel.report) {
            Status report = std::move(*channel.report);
            channel.report.reset();
            if (!report) return report;
            deadline = SteadyClock::now() + launch.start_deadline;
            reported = true;
            continue;
        }
        if (channel.sender_gone) return fail("The Windows administrator request stopped unexpectedly.");
    }
}

// Steps under the slot's lock: reuse a live session, or start one and wait for it.
Result<ElevatedHelperSession> live_session(ElevatedSessionSlot& slot, const HelperLaunch& launch, const fs::Path& app_data) {
    // Held through the prompt and the start. A second submission blocks here and then normally
    // finds the session the first one started.
    std::lock_guard lock(slot.mutex);
    if (slot.broken) return fail("Elevated helper session state is unavailable.");
    // Declared after the lock, so it is destroyed first and sets broken while the mutex is still
    // held.
    BreakSlotOnUnwind guard(slot);
    if (slot.session && helper_heartbeat_is_fresh(app_data, slot.session->session_id)) return *slot.session;

    // A new id for each start keeps the wait below from accepting the heartbeat of an earlier
    // session.
    ElevatedHelperSession fresh{make_helper_session_id(), make_helper_secret()};
    auto channel = std::make_shared<LaunchChannel>();
    try {
        std::thread(run_helper_launch_thread, launch, fresh, app_data, LaunchSender(channel)).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("Could not start the Windows administrator request: ") + error.what());
    }
    if (auto started = wait_for_elevated_helper_start(*channel, app_data, fresh.session_id, launch); !started)
        return fail(started.error());
    // Stored only once the heartbeat was seen. After a failed start the slot keeps what it held
    // before, and the next submission tests that session's heartbeat again.
    slot.session = fresh;
    return fresh;
}

}  // namespace

ElevatedSessionSlot& elevated_session_slot() {
    // Built on the first call, which the language makes thread-safe, and returned by reference
    // because its mutex cannot be copied.
    static ElevatedSessionSlot slot;
    return slot;
}

HelperLaunch helper_launch_from_options(const ElevationOptions& options) {
    HelperLaunch launch;
    launch.program = options.helper_program;
    launch.prompt_deadline = options.prompt_deadline;
    launch.start_deadline = options.start_deadline;
    if (options.test_prompt) {
        const auto answer = *options.test_prompt;
        // A prompt left open outlasts the wait for it.
        const auto hang = options.prompt_deadline + options.start_deadline;
        // The answer and the duration are captured by value, since the launcher is copied into the
        // launch thread and may outlive the options. With the default deadlines, hang is 90 s + 10
        // s = 100 s.
        launch.launcher = [answer, hang](const sys::ElevatedStart& start) {
            return sys::start_elevated_for_test(start, answer, hang);
        };
    } else {
        launch.launcher = [](const sys::ElevatedStart& start) { return sys::start_elevated(start); };
    }
    return launch;
}

Result<ElevatedRequestTicket> submit_elevated_request(ElevatedSessionSlot& slot, const HelperLaunch& launch,
                                                      const Result<fs::Path>& app_data,
                                                      const std::vector<HelperInstallOperation>& operations,
                                                      const std::optional<HelperRemoval>& removal) {
    // Exactly one kind of work is allowed. Two operations without a removal install, no operations
    // with a removal remove; both together, or neither, are refused below.
    const bool installs = !operations.empty() && !removal;
    const bool removes = operations.empty() && removal.has_value();
    if (operations.size() > 100 || (!installs && !removes)) return fail("Elevated install operation count is invalid.");
    for (const auto& operation : operations)
        if (auto valid = validate_helper_install_operation(operation); !valid) return fail(valid.error());
    if (!app_data) return fail(app_data.error());
    // Done before a session is sought, so a requests folder that cannot be made fails without
    // showing the user a prompt.
    if (auto made = fs::create_private_dirs(helper_requests_dir(*app_data)); !made) return fail(io_error_to_text(made.error()));

    auto session = live_session(slot, launch, *app_data);
    if (!session) return fail(session.error());

    auto request_id = make_helper_request_id(operations);
    if (!request_id) return fail(request_id.error());
    // Taken after the session is live, so time spent at the prompt does not use up the request's
    // permitted age.
    auto created_at = sys::unix_time_seconds();
    if (!created_at) return fail(created_at.error());
    // The tag is computed while authTag is still empty and filled in afterwards. A field changed
    // after the tag was computed would no longer be what was signed.
    ElevatedHelperRequest request{1, session->session_id, *request_id, *created_at, "", operations, removal};
    auto tag = compute_request_auth_tag(request, session->secret);
    if (!tag) return fail(tag.error());
    request.authTag = *tag;
    if (auto written = write_elevated_helper_request(helper_request_path(*app_data, session->session_id, *request_id), request);
        !written)
        return fail(written.error());
    return ElevatedRequestTicket{session->session_id, *request_id};
}

}  // namespace kb
