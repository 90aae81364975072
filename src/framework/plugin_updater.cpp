#include <memory>
#include <mutex>

#include "framework/desktop.hpp"
#include "framework/plugin_args.hpp"
#include "framework/updater.hpp"
#include "platform/current_executable.hpp"

namespace kb::framework {
namespace {

// The event the page listens to while an update downloads.
constexpr const char* kProgressEvent = "updater://download-progress";
// Progress is sent in steps of this many bytes, not once per network read.
constexpr std::size_t kProgressStep = 256 * 1024;

// What the plug-in keeps between the page's check and its install.
struct UpdaterState {
    UpdaterSettings settings;
    fs::Path program;  // resolved at start: after a replacement, the running file's name is gone
    std::string program_error;
    std::mutex mutex;
    std::optional<UpdateRelease> found;
    bool installing = false;
};

nlohmann::json release_json(const UpdateRelease& release, const std::string& current_version) {
    return {{"version", release.version},
            {"currentVersion", current_version},
            {"date", release.date.empty() ? nlohmann::json() : nlohmann::json(release.date)},
            {"body", release.notes.empty() ? nlohmann::json() : nlohmann::json(release.notes)}};
}

void check(App& app, const std::shared_ptr<UpdaterState>& state, Invocation& call) {
    app.runtime().spawn([state, responder = call.responder](std::uint64_t) {
        if (!state->program.empty()) remove_update_leftovers(state->program);
        auto answer = check_for_update(state->settings);
        if (!answer) return responder.reject(answer.error());
        std::lock_guard lock(state->mutex);
        state->found = *answer;
        responder.resolve(*answer ? json_text(release_json(**answer, state->settings.current_version)) : "null");
    });
}

void download_and_install(App& app, const std::shared_ptr<UpdaterState>& state, Invocation& call) {
    // The page names the release it was shown; there is only ever the one found by the check.
    if (auto rid = PluginArgs(call.command, call.args).value("rid"); !rid) return call.responder.reject(rid.error());
    std::optional<UpdateRelease> release;
    {
        std::lock_guard lock(state->mutex);
        if (state->installing) return call.responder.reject("An update is already being installed.");
        if (!state->found) return call.responder.reject("There is no update to install.");
        if (state->program.empty()) return call.responder.reject(state->program_error);
        release = state->found;
        state->installing = true;
    }
    Window* window = app.window(call.window);
    app.runtime().spawn([state, window, release = std::move(*release), responder = call.responder](std::uint64_t) {
        auto emit = [window](nlohmann::json payload) {
            if (window) window->emit(kProgressEvent, std::move(payload));
        };
        std::size_t pending = 0;
        UpdateProgress progress;
        progress.started = [&](std::optional<std::uint64_t> total) {
            emit({{"event", "Started"}, {"data", {{"contentLength", total ? nlohmann::json(*total) : nlohmann::json()}}}});
        };
        progress.chunk = [&](std::size_t length) {
            pending += length;
            if (pending < kProgressStep) return;
            emit({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
            pending = 0;
        };
        progress.verified = [&] {
            if (pending > 0) emit({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
            pending = 0;
            emit({{"event", "Finished"}});
        };
        auto installed = download_and_install_update(state->settings, release, state->program, progress);
        {
            std::lock_guard lock(state->mutex);
            state->installing = false;
            if (installed) state->found.reset();
        }
        if (!installed) return responder.reject(installed.error());
        responder.resolve("null");
    });
}

}  // namespace

// The page asks the feed with `check`, then downloads, verifies and installs the found update
// with `download_and_install`, following "updater://download-progress" events; the process
// plug-in's restart then runs the new program. The update key is the configuration's; only a
// test's seam gives another.
Plugin updater_plugin(UpdaterSeam seam) {
    return {"updater", [seam = std::move(seam)](Desktop& desktop) -> Result<bool> {
                App& app = desktop.app;
                auto state = std::make_shared<UpdaterState>();
                const AppConfig& config = desktop.context.config;
                state->settings.endpoints = config.updater.endpoints;
                state->settings.public_key = config.updater.pubkey;
                state->settings.current_version = config.version;
                state->settings.target = updater_target();
                state->settings.arch = updater_arch();
                state->settings.download = app.download_options();
                if (seam.endpoints) state->settings.endpoints = *seam.endpoints;
                if (seam.public_key) state->settings.public_key = *seam.public_key;
                if (seam.download) state->settings.download = *seam.download;
                if (auto program = sys::current_executable()) state->program = *program;
                else state->program_error = "Could not find the program to update: " + io_error_text(program.error());
                // A download that an ended program left behind goes at the next start.
                if (!state->program.empty()) remove_update_leftovers(state->program);

                Bridge& bridge = app.bridge();
                bridge.add_plugin_handler("plugin:updater|check",
                                          [&app, state](Invocation& call) { check(app, state, call); });
                bridge.add_plugin_handler("plugin:updater|download_and_install",
                                          [&app, state](Invocation& call) { download_and_install(app, state, call); });
                for (const char* name : {"plugin:updater|download", "plugin:updater|install"})
                    bridge.add_plugin_command(name, [](const nlohmann::json&) -> Result<std::string> {
                        return fail("The update is downloaded, verified and installed in one step.");
                    });
                return true;
            }};
}

}  // namespace kb::framework
