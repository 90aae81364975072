/*
 * Assembles the application, runs it and turns the outcome into an exit code. Plug-ins are added
 * first, then the setup hook and the command dispatcher; only then is the context built, on a
 * thread with a larger stack, and a failure there returns before the builder runs. The
 * second-instance handler is handed to a plug-in as a callback, so it works through the
 * application handle it receives and shares no state with the start-up code.
 */
#include "lib/app_start.hpp"

#include <cstdio>
#include <span>

#include "framework/desktop.hpp"
#include "framework/generated_context.hpp"
#include "framework/stack_thread.hpp"
#include "lib/deep_link_handoff.hpp"
#include "lib/dispatcher.hpp"
#include "platform/system.hpp"

namespace kb {
namespace {

// In bytes, 8388608. The thread-creation message in `run_app` spells this size out as text, so
// change both together.
constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;
// A fatal start-up failure ends the process as an unhandled panic would.
constexpr int kFatalExitCode = 101;

}  // namespace

int run_app(std::vector<std::string> arguments, std::vector<framework::Plugin> extra_plugins) {
    framework::Builder builder;
    // Only a successful "elevated" leaves single instance out; a failed test counts as not elevated.
    auto elevated = sys::is_process_elevated();
    if (!elevated || !*elevated) builder.plugin(framework::single_instance_plugin(handle_second_instance));
    builder.plugin(framework::opener_plugin())
        .plugin(framework::deep_link_plugin())
        .plugin(framework::dialog_plugin())
        .plugin(framework::process_plugin())
        .plugin(framework::updater_plugin());
    for (framework::Plugin& plugin : extra_plugins) builder.plugin(std::move(plugin));
    builder.setup(setup_deep_link_handoff).invoke_handler(dispatch_command);

    auto context = framework::run_on_thread_with_stack<framework::FrameworkContext>(
        kConfigurationStack, framework::run_context_creation_thread);
    if (!context) {
        // Any kind other than NotCreated is reported as a panic during creation, so a new kind
        // would need its own branch here.
        if (context.error().kind == framework::ThreadFailure::Kind::NotCreated)
            std::fputs("unable to create thread with 8MiB stack\n", stderr);
        else
            std::fputs("the generated application context panicked during creation\n", stderr);
        return kFatalExitCode;
    }

    auto ran = builder.run(*context, std::move(arguments));
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return kFatalExitCode;
    }
    return *ran;
}

void handle_second_instance(const framework::AppHandle& app, std::vector<std::string> arguments,
                            std::string /*working_directory: not used*/) {
    app.deep_link().handle_cli_arguments(arguments);
    // The emptiness test comes first because subspan(1) on an empty span is undefined. {"app",
    // "x"} yields {"x"}.
    std::span<const std::string> after_program =
        arguments.empty() ? std::span<const std::string>() : std::span<const std::string>(arguments).subspan(1);
    if (auto link = build_installer_handoff_link(after_program)) {
        // The link takes the shape of a command line, program name first, to match the full
        // `arguments` passed above.
        const std::vector<std::string> command_line{"kestrelbloom", *link};
        app.deep_link().handle_cli_arguments(command_line);
    }
    // With no such window the links have still been delivered; failures to raise it are
    // deliberately ignored.
    if (framework::Window* main = app.get_window("main")) {
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

}  // namespace kb
