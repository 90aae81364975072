#pragma once
// Starting other programs, the environment, standard input, threads with a chosen stack and the
// command line (CreateProcessW, ShellExecuteExW, CreateThread and the wide command line on
// Windows; posix_spawn, xdg-open, pthreads and argv here).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kb::sys {

// Starts `program` with `arguments` (after the program) and does not wait for it. No shell reads
// the arguments: each reaches the program as given.
Status start_detached(const std::filesystem::path& program, std::span<const std::string> arguments);

// Hands a URL, or a file or folder given as UTF-8 text, to the system's default handler
// without waiting for it. Fails with "Failed to open <target>: <reason>".
Status open_with_system(const std::string& target);

// Shows the file or folder `path` (UTF-8 text of an existing entry) in the system's file
// manager, selected where the file manager can do that, else opens its folder.
Status reveal_in_file_manager(const std::string& path, bool is_folder);

// Sets or removes an environment variable of this process (UTF-8 name and value, or a value
// in the exact form get_env gives).
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

enum class InputFailure { Unreadable, TooLong };
// Standard input to its end; more than `limit` bytes is TooLong.
std::expected<std::string, InputFailure> read_standard_input(std::size_t limit);

// Runs `body` on a new thread with `stack_bytes` of stack and waits for it; false when the
// thread could not be created.
bool run_joined_thread(std::size_t stack_bytes, std::function<void()> body);

// This process's command line as UTF-8 text, program first. On Windows it is read from the
// system's wide command line (argc and argv are not used there); an argument that is not valid
// UTF-16 keeps its exact form, as list_dir gives such a name, which is no valid UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace kb::sys
