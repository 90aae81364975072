/*
 * Finds the per-user folders from the environment alone, without checking that they exist or
 * making them.
 */
#include "platform/known_folders.hpp"

#include "platform/system.hpp"

namespace kb::known_folders {

namespace {

Result<std::filesystem::path> from_env_or_home(const char* variable, const char* below_home) {
    // An empty or relative value counts as unset: XDG_DATA_HOME=data with HOME=/home/u gives
    // /home/u/.local/share.
    if (auto value = sys::get_env(variable); value && !value->empty() && (*value)[0] == '/') return std::filesystem::path(*value);
    auto home = sys::get_env("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return fail("unknown path");
    return std::filesystem::path(*home) / below_home;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data() { return from_env_or_home("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> documents() { return from_env_or_home("XDG_DOCUMENTS_DIR", "Documents"); }

Result<std::filesystem::path> user_config() { return from_env_or_home("XDG_CONFIG_HOME", ".config"); }

}  // namespace kb::known_folders
