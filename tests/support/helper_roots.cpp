/*
 * Writes one setting file per object, holding the root's path and a newline, and removes it in the
 * destructor.
 */
#include "support/helper_roots.hpp"

#include <atomic>
#include <string>

#include "platform/helper_ground.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace kb::test {

namespace {

namespace stdfs = std::filesystem;

constexpr auto kClosed = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                         stdfs::perms::others_read | stdfs::perms::others_exec;

}  // namespace

ScopedHelperRoot::ScopedHelperRoot(const stdfs::path& root) {
    const stdfs::path settings = helper_ground::helper_settings_folder();
    // Without a settings folder setting_ stays empty, which tells the destructor to do nothing.
    if (settings.empty()) return;
    const stdfs::path folder = settings / "protected-plugin-roots";
    stdfs::create_directories(folder);
    // Set explicitly, because the umask or an earlier run may have left other permissions.
    stdfs::permissions(settings, kClosed);
    stdfs::permissions(folder, kClosed);
    static std::atomic<unsigned> count{0};
    // The process id and the counter keep parallel processes and several objects apart.
    setting_ = folder / ("test-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(count++));
    const stdfs::path temporary = setting_.string() + ".tmp";
    write_file(temporary, root.string() + "\n");
    stdfs::permissions(temporary, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                                      stdfs::perms::others_read);
    // Renamed last, so the final name never shows a half-written file or one with other
    // permissions.
    stdfs::rename(temporary, setting_);
}

ScopedHelperRoot::~ScopedHelperRoot() {
    std::error_code ignored;
    if (!setting_.empty()) stdfs::remove(setting_, ignored);
}

}  // namespace kb::test
