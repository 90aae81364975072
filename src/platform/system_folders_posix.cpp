/*
 * Decides from the path's text alone, without touching the disk, whether a folder belongs to the
 * system. The first component below the root selects the rule, and whether anything follows it
 * matters only for the folders that are refused by themselves.
 */
#include "platform/system_folders.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kb::system_folders {

namespace {

constexpr std::array<std::string_view, 8> kSystemTrees{"etc", "bin", "sbin", "boot", "dev", "proc", "sys", "usr"};
constexpr std::array<std::string_view, 2> kSystemFoldersOnly{"var", "run"};

}  // namespace

bool is_operating_system_folder(const std::filesystem::path& canonical) {
    if (!canonical.is_absolute()) return false;
    std::string top;
    bool deeper = false;
    for (const auto& element : canonical.relative_path()) {
        std::string name = element.string();
        if (name.empty()) continue;
        if (top.empty()) {
            top = std::move(name);
        } else {
            deeper = true;
            break;
        }
    }
    if (top.empty()) return true;  // the root folder
    for (std::string_view tree : kSystemTrees)
        if (top == tree) return true;
    // A prefix match, so lib64 and lib32 count as well as lib.
    if (top.starts_with("lib")) return true;
    // From here only an exact top-level folder can match: /var is refused, /var/home is not.
    if (deeper) return false;
    for (std::string_view folder : kSystemFoldersOnly)
        if (top == folder) return true;
    return false;
}

}  // namespace kb::system_folders
