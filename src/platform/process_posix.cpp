/*
 * Starts programs, passes targets to the desktop, changes the environment, reads standard input
 * and runs work on a thread with a chosen stack. Both start_detached and open_with_system go
 * through spawn, and reveal_in_file_manager falls back on open_with_system when its bus request
 * brings no reply. A started program is not waited for, whereas run_joined_thread returns only
 * after its body has.
 */
#include <gio/gio.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.hpp"

namespace kb::sys {

namespace {

// Starts `argv` through GLib, which reaps the child itself; the program is looked up on the
// search path when asked.
Status spawn(std::vector<std::string> argv, bool search_path) {
    // The pointers refer into the strings of argv, which must not change or go before the call
    // returns. The null entry ends the list.
    std::vector<gchar*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    GError* error = nullptr;
    // A program that cannot be executed is reported here; how it exits later is not.
    if (!g_spawn_async(nullptr, pointers.data(), nullptr, search_path ? G_SPAWN_SEARCH_PATH : G_SPAWN_DEFAULT, nullptr,
                       nullptr, nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(message);
    }
    return {};
}

void* thread_main(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

Status start_detached(const std::filesystem::path& program, std::span<const std::string> arguments) {
    std::vector<std::string> argv{program.native()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // No search path: the program is taken as the path given.
    return spawn(std::move(argv), false);
}

Status open_with_system(const std::string& target) {
    // The target is one argument of its own.
    if (auto started = spawn({"xdg-open", target}, true); !started)
        return fail("Failed to open " + target + ": " + started.error());
    return {};
}

Status reveal_in_file_manager(const std::string& path, bool is_folder) {
    // The file manager's own interface selects the file; without a session bus, open its folder.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            const gchar* uris[] = {uri, nullptr};
            // The call takes over the floating variant, so it is not freed here. It waits at most
            // 2000 milliseconds; a failed conversion, an error or a time-out leaves reply null,
            // and the folder is opened instead.
            GVariant* reply = uri ? g_dbus_connection_call_sync(
                                        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)
                                  : nullptr;
            g_free(uri);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                return {};
            }
        }
    }
    // For the file /a/b.txt this is /a; a folder is opened itself.
    std::filesystem::path folder = is_folder ? std::filesystem::path(path) : std::filesystem::path(path).parent_path();
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return fail("Could not reveal " + path + ": the path is not absolute");
    Status opened = open_with_system(uri);
    g_free(uri);
    return opened;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

std::expected<std::string, InputFailure> read_standard_input(std::size_t limit) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            // A signal broke off the read before any byte came, so it is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(InputFailure::Unreadable);
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so at most one buffer is held beyond the limit. With a limit
        // of 10, 10 bytes pass and 11 are TooLong.
        if (bytes.size() > limit) return std::unexpected(InputFailure::TooLong);
    }
}

bool run_joined_thread(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    // A stack size the system refuses, such as one below its minimum, ends here with false and the
    // body not run.
    bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, thread_main, &body) == 0;
    pthread_attr_destroy(&attr);
    // The thread uses body by address, so this function must not return before the thread ends.
    if (created) pthread_join(thread, nullptr);
    return created;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace kb::sys
