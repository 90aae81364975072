/*
 * Collects plug-in roots from setting files and prepares a record folder for each user, working on
 * open descriptors so that a check and the use after it concern the same object.
 * helper_protected_roots sorts the names in the setting folder, reads each file with setting_lines
 * and passes each line to add_root; whatever fails a test there is dropped without an error.
 * helper_record_folder reports its failures instead, and goes down one level at a time with
 * own_folder_at.
 */
#include "platform/helper_ground.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/system_folders.hpp"

#ifndef KB_HELPER_SETTINGS_DIR
#define KB_HELPER_SETTINGS_DIR "/etc/kestrelbloom-manager"
#endif
#ifndef KB_HELPER_STATE_DIR
#define KB_HELPER_STATE_DIR "/var/lib/kestrelbloom-manager"
#endif

namespace kb::helper_ground {

namespace {

constexpr std::size_t kSettingFileLimit = 65536;

// Owned by the helper's own account and writable by no one else.
bool is_own_and_closed(const struct stat& info) { return info.st_uid == ::geteuid() && (info.st_mode & 022) == 0; }

// Closes its descriptor once, at scope end; copying is deleted because two owners would close the
// same number twice.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The file's lines, when it is a regular file of ours that nobody else may write.
std::vector<std::string> setting_lines(int folder, const char* name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses.
    Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // Mode 0644 passes, since 0644 & 022 is 0; 0664 leaves 020 and the whole file is ignored.
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || !is_own_and_closed(info)) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // An oversized file yields no lines at all rather than a cut-off list; exactly 65536 bytes
        // still pass.
        if (text.size() > kSettingFileLimit) return {};
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty() && line.front() != '#') lines.push_back(std::move(line));
        // For "a\n\nb" start goes 0, 2, 3, 5: the empty middle line is skipped and the last line
        // needs no newline.
        start = end + 1;
    }
    return lines;
}

void add_root(std::vector<fs::Path>& roots, const std::string& line) {
    // front() relies on setting_lines never returning an empty line. An indented "#" line gets
    // this far and is dropped here.
    if (line.front() != '/') return;
    auto canonical = fs::canonical(fs::Path(line));
    if (!canonical || system_folders::is_operating_system_folder(*canonical)) return;
    struct stat info {};
    // The tests run on the canonical path, so a listed link is judged by the folder it leads to.
    if (::lstat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !is_own_and_closed(info)) return;
    for (const auto& known : roots)
        if (known == *canonical) return;
    roots.push_back(std::move(*canonical));
}

// The folder `name` in `parent`, made when missing, that must be ours and closed to others.
Result<int> own_folder_at(int parent, const std::string& name, const std::string& shown) {
    // EEXIST is accepted whatever holds the name; the open below then refuses a link or anything
    // that is not a folder.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Could not make the elevated helper's own folder " + shown + ": " + std::strerror(errno));
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("Could not open the elevated helper's own folder " + shown + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !is_own_and_closed(info)) {
        ::close(fd);
        return fail("The elevated helper's own folder " + shown + " may be changed by others; it is not used.");
    }
    // The caller owns the returned descriptor and must close it.
    return fd;
}

}  // namespace

fs::Path helper_settings_folder() { return fs::Path(KB_HELPER_SETTINGS_DIR); }

std::vector<fs::Path> helper_protected_roots() {
    const fs::Path setting = helper_settings_folder() / "protected-plugin-roots";
    Descriptor folder(::open(setting.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.fd < 0 || ::fstat(folder.fd, &info) != 0 || !is_own_and_closed(info)) return {};
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // folder.fd stays open for setting_lines.
    DIR* listing = ::fdopendir(::dup(folder.fd));
    if (!listing) return {};
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    // readdir gives no fixed order; sorting makes the order of the roots repeatable.
    std::sort(names.begin(), names.end());
    std::vector<fs::Path> roots;
    for (const auto& name : names)
        for (const auto& line : setting_lines(folder.fd, name.c_str())) add_root(roots, line);
    return roots;
}

Result<fs::Path> helper_record_folder(const fs::Owner& owner) {
    const std::string user = std::to_string(owner.user_id);
    const fs::Path state(KB_HELPER_STATE_DIR);
    std::error_code ignored;
    // The error can be ignored because the open that follows fails if the parent is still missing.
    std::filesystem::create_directories(state.parent_path(), ignored);
    Descriptor above(::open(state.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (above.fd < 0) return fail("Could not open the elevated helper's state folder: " + std::string(std::strerror(errno)));
    auto base = own_folder_at(above.fd, state.filename().string(), state.string());
    if (!base) return fail(base.error());
    Descriptor held(*base);
    // With the default state folder, user id 1000 gives /var/lib/kestrelbloom-manager/1000.
    auto mine = own_folder_at(held.fd, user, (state / user).string());
    if (!mine) return fail(mine.error());
    // Held only so that the descriptor is closed on return; the caller gets the path.
    Descriptor user_folder(*mine);
    return state / user;
}

}  // namespace kb::helper_ground
