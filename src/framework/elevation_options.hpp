#pragma once
// How the application reaches its elevated helper. The program keeps the defaults (the system
// prompt, the real elevation test, the real waits); the driver's test flags set others. A
// separate header because the application handle carries them.
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/elevated_start.hpp"

namespace kb {

struct ElevationOptions {
    // A scripted prompt instead of pkexec.
    std::optional<sys::TestPromptAnswer> test_prompt;
    // The program started in helper mode; none: the running executable.
    std::optional<std::filesystem::path> helper_program;
    // The application side's answer to the elevation test; none: the real test.
    std::optional<bool> process_elevated;
    // How long the user has to answer the prompt, and the started helper to show its heartbeat.
    std::chrono::milliseconds prompt_deadline{90'000};
    std::chrono::milliseconds start_deadline{10'000};
};

}  // namespace kb
