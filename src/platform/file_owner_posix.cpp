/*
 * Hands what an elevated process has made over to the user it works for, by changing owner and
 * group through open descriptors rather than paths. An item is first examined with fstat and then
 * changed only if this process's effective user owns it and its user or group differs from the
 * wanted one. The tree call opens its own handle on the root and recurses, opening what it finds
 * relative to the folder above. The remaining calls work out whom to give things to, from the
 * nearest existing path or from PKEXEC_UID and the user database.
 */
#include "platform/file_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace kb::fs {

namespace {

// Deeper trees are not walked further; nothing the program makes in app data comes close.
constexpr int kDeepestFolder = 64;

// Reads errno, so it has to come before any other call that could change it.
IoError errno_error() { return io_error_from_errno(errno); }

// An entry's handle, closed when it goes.
class Handle {
public:
    // Accepts the negative result of a failed open as it is; the destructor then closes nothing,
    // and callers test get() before use.
    explicit Handle(int fd) : fd_(fd) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool owned_by_us(const struct stat& info) { return info.st_uid == ::geteuid(); }

// The result of fchown is dropped, so an item that cannot be changed keeps its owner and a tree
// walk goes on to the next one.
void give_handle(int fd, const struct stat& info, const FileOwner& owner) {
    if (owned_by_us(info) && (info.st_uid != owner.user || info.st_gid != owner.group))
        (void)::fchown(fd, owner.user, owner.group);
}

std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // stays usable. Both share one read position, which is why a descriptor can be listed from the
    // start this way only while it is fresh.
    int listing = ::dup(folder);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

// A folder of another user is left as it is but still walked, as entries below may be ours. The
// root has depth 0; a folder at depth 64 is itself given away, but its entries are not visited.
void give_folder(int folder, const FileOwner& owner, int depth) {
    struct stat own {};
    if (::fstat(folder, &own) != 0) return;
    give_handle(folder, own, owner);
    if (depth >= kDeepestFolder) return;
    for (const std::string& name : names_in(folder)) {
        struct stat seen {};
        if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(seen.st_mode)) {
            Handle child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) continue;
            give_folder(child.get(), owner, depth + 1);
        } else if (S_ISREG(seen.st_mode) && owned_by_us(seen) && seen.st_nlink == 1) {
            Handle file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (file.get() < 0) continue;
            struct stat opened {};
            // The entry may have been swapped since it was looked at: judge the one opened.
            if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) continue;
            give_handle(file.get(), opened, owner);
        }
    }
}

}  // namespace

IoResult<FileOwner> owner_of_nearest(const Path& path) {
    Path current = path;
    for (;;) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) return FileOwner{info.st_uid, info.st_gid};
        // Only a missing component leads upwards. After a refusal, say for lack of permission, the
        // path may well exist, and its parent's owner would be the wrong answer.
        if (errno != ENOENT && errno != ENOTDIR) return io_fail(errno_error());
        if (!current.has_relative_path() || current.parent_path() == current) return io_fail(errno_error());
        current = current.parent_path();
    }
}

Result<FileOwner> elevation_requester() {
    constexpr const char* kUnknown = "The elevated helper could not tell which user asked for it.";
    auto text = sys::get_env("PKEXEC_UID");
    if (!text || text->empty()) return fail(kUnknown);
    std::uint32_t user = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), user);
    // The whole text must be a number: "1000x" leaves characters over, and a value beyond 32 bits
    // or a minus sign is an error.
    if (error != std::errc() || end != text->data() + text->size()) return fail(kUnknown);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown user id is no error to getpwuid_r: it returns 0 and leaves `found` null.
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return fail(kUnknown);
    return FileOwner{user, static_cast<std::uint32_t>(found->pw_gid)};
}

bool is_user(const Owner& owner, const FileOwner& user) { return owner.user_id == user.user; }

IoResult<void> give_folder_to_owner(const Folder& folder, const FileOwner& owner) {
    struct stat info {};
    if (::fstat(folder.native_handle(), &info) != 0) return io_fail(errno_error());
    if (!owned_by_us(info) || (info.st_uid == owner.user && info.st_gid == owner.group)) return {};
    if (::fchown(folder.native_handle(), owner.user, owner.group) != 0) return io_fail(errno_error());
    return {};
}

void give_folder_to_owner(const Path& folder, const FileOwner& owner) {
    Handle opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0) return;
    give_handle(opened.get(), info, owner);
}

IoResult<void> give_to_owner(File& file, const FileOwner& owner) {
    struct stat info {};
    if (::fstat(file.native_handle(), &info) != 0) return io_fail(errno_error());
    if (!owned_by_us(info) || (info.st_uid == owner.user && info.st_gid == owner.group)) return {};
    if (::fchown(file.native_handle(), owner.user, owner.group) != 0) return io_fail(errno_error());
    return {};
}

void give_tree_to_owner(const Folder& root, const FileOwner& owner) {
    // Only items of the effective user are ever changed, so when that is already the target user
    // the walk is skipped, even where a group differs.
    if (::geteuid() == owner.user) return;
    // A handle of its own with read access, whatever the caller's handle was opened for.
    Handle folder(::openat(root.native_handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return;
    give_folder(folder.get(), owner, 0);
}

}  // namespace kb::fs
