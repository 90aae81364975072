/*
 * Carries out the file seam with POSIX calls, either on whole paths or on names inside an open
 * Dir. Opens of files meet in open_with or open_in, which open without waiting and pass the
 * descriptor through checked_open, so a File handed out is neither a pipe, a socket nor a device.
 * Most calls ask the fault hook before touching the disk, and a failed system call is turned into
 * an IoError from errno before anything else can overwrite it. Listings share list_open_folder,
 * which takes over the descriptor it is given. The last part checks and repairs UTF-8 for turning
 * paths into text and back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/file_mode.hpp"

namespace kb::fs {

namespace {

std::optional<IoError> injected(FileOp op, const Path& path) { return detail::injected_fault(op, path); }

// Reads errno, so it must come straight after the failed call; code that has to close something
// first saves errno itself.
std::unexpected<IoError> last_error() { return io_fail(io_error_from_errno(errno)); }

// Symlink can come out only for a mode read without following links; after a plain stat the mode
// is that of the target.
FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

// What a stat of the item says, as the seam reports it.
FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.type = type_of(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.link_count = static_cast<std::uint64_t>(st.st_nlink);
    // Widened to 64 bits before multiplying, so the product does not overflow a narrower time
    // type. 2 s and 5 ns give 2000000005.
    info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return info;
}

IoError not_regular_error() { return make_io_error(IoErrorKind::InvalidInput, std::string(kNotRegularFileText)); }

// A pipe, socket or device could block the open, or every read, for ever: such an item is
// refused before it is opened, and the opened item is checked again (opening without waiting)
// in case it was swapped meanwhile. A folder keeps the system's own error of reading or
// writing it.
bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

// The second look at an item opened without waiting: refused if it turned out special, else
// made blocking again for the reads and writes that follow.
IoResult<File> checked_open(File file) {
    struct stat opened {};
    // Asks the descriptor, not the path, so the answer is about the very item that was opened. On
    // an error return the File parameter closes the descriptor.
    if (::fstat(file.native_handle(), &opened) != 0) return last_error();
    if (is_special(opened.st_mode)) return io_fail(not_regular_error());
    const int fd = file.native_handle();
    // Takes away O_NONBLOCK alone and keeps the other status flags as they were.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return last_error();
    return file;
}

// The callers' flags decide whether a link at the end is followed and whether the file may be
// created. The order is fault, look at the path, open, second look.
IoResult<File> open_with(const Path& path, int flags, FileOp op) {
    if (auto fault = injected(op, path)) return io_fail(*fault);
    // A failed stat is no error here: the open that follows either creates the missing file or
    // reports the reason itself.
    struct stat before {};
    // A new file only (O_EXCL) opens nothing that is there already.
    if ((flags & O_EXCL) == 0 && ::stat(path.c_str(), &before) == 0 && is_special(before.st_mode))
        return io_fail(not_regular_error());
    int fd;
    do {
        // O_NONBLOCK keeps the open of a pipe from waiting for its other end, and O_CLOEXEC keeps
        // the descriptor out of programs started later. The mode counts only when a file is
        // created, and the umask narrows it. A signal may interrupt the open, hence the loop.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENXIO) return io_fail(not_regular_error());  // a pipe without a reader
        return last_error();
    }
    return checked_open(File(fd, path));
}

// Makes one folder and fails when anything is at the path, unlike make_dirs, which accepts an
// existing folder.
IoResult<void> make_dir(const Path& path, mode_t mode) {
    if (auto fault = injected(FileOp::CreateDir, path)) return io_fail(*fault);
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    return {};
}

// Makes the parents first by calling itself. For /a/b/c with only /a present it climbs to /a,
// finds it, then makes b and c. The mode goes to each folder made here, while folders already
// there keep theirs.
IoResult<void> make_dirs(const Path& path, mode_t mode) {
    if (path.empty()) return {};
    struct stat st {};
    // stat follows links, so a link to a folder counts as the folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return io_fail(io_error_from_errno(EEXIST));
    }
    Path parent = path.parent_path();
    // The root is its own parent, which ends the climb; a single relative name has an empty
    // parent, meaning the current directory.
    if (!parent.empty() && parent != path) {
        if (auto made = make_dirs(parent, mode); !made) return made;
    }
    if (auto fault = injected(FileOp::CreateDir, path)) return io_fail(*fault);
    // EEXIST is accepted because another process may have made the folder since the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return last_error();
    return {};
}

}  // namespace

// The bytes are taken as they are, with no check of their encoding, so a name from a listing leads
// back to its own item.
Path name_path(std::string_view name) { return Path(std::string(name)); }


IoResult<FileInfo> detail::info_of_handle(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return info_of(st);
}

// Describes the entry itself: a link gives Symlink, not the type of its target.
IoResult<FileInfo> detail::info_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return info_of(st);
}

// The source gives up the descriptor, so its destructor does not close what this File now owns.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The old file is released before the new handle is taken; the self-move test above keeps
        // this from closing the handle being moved.
        close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

File::~File() { close(); }

// May be called again: once handle_ is -1, a second call or the destructor does nothing. This
// matters because the system may soon give the same number to another file.
void File::close() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

// One successful read, which may return fewer bytes than asked before the end of the file;
// read_full is the call that goes on until the buffer is full. A read broken off by a signal has
// taken nothing and is repeated.
IoResult<std::size_t> File::read(std::span<std::byte> buffer) {
    if (auto fault = injected(FileOp::Read, path_)) return io_fail(*fault);
    for (;;) {
        ssize_t n = ::read(handle_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (auto fault = injected(FileOp::Read, path_)) return io_fail(*fault);
    for (;;) {
        // pread takes its own offset, so a sequential read on the same File goes on where it was.
        ssize_t n = ::pread(handle_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

// The fault hook is asked once per call, not once per piece. If a later piece fails, the earlier
// ones stay in the file, and the count written is not reported.
IoResult<void> File::write_all(std::span<const std::byte> data) {
    if (auto fault = injected(FileOp::Write, path_)) return io_fail(*fault);
    while (!data.empty()) {
        ssize_t n = ::write(handle_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // write may accept only part: with 100 bytes given and 60 taken, the next turn starts at
        // byte 60.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes the file's content durable; the name of a new or renamed file belongs to its folder and
// needs flush_dir.
IoResult<void> File::flush() {
    if (auto fault = injected(FileOp::Flush, path_)) return io_fail(*fault);
    if (::fsync(handle_) != 0) return last_error();
    return {};
}

IoResult<FileInfo> File::info() { return detail::info_of_handle(handle_); }

// Gives true when the lock was taken, false when another handle holds one, and an error for
// anything else. A write lock needs a descriptor open for writing, such as one from
// open_read_write_create.
IoResult<bool> File::try_lock_exclusive() {
    if (auto fault = injected(FileOp::Lock, path_)) return io_fail(*fault);
    // An open-file-description lock belongs to this handle, not to the process: a second
    // handle in the same process conflicts with it, as on Windows.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end of any size the file may reach
    if (::fcntl(handle_, F_OFD_SETLK, &range) == 0) return true;
    // POSIX allows either code for a lock held elsewhere, so both mean busy and not failure.
    if (errno == EAGAIN || errno == EACCES) return false;
    return last_error();
}

IoResult<void> File::seek(std::uint64_t offset) {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return {};
}

// Cuts the file or extends it with zero bytes; the file position does not move, even if it now
// lies past the end.
IoResult<void> File::truncate(std::uint64_t size) {
    if (::ftruncate(handle_, static_cast<off_t>(size)) != 0) return last_error();
    return {};
}

Dir::Dir(Dir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        // Closes the folder held so far, whose descriptor would otherwise leak when handle_ is
        // overwritten.
        if (handle_ >= 0) ::close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

Dir::~Dir() {
    if (handle_ >= 0) ::close(handle_);
}

namespace {

// The name is resolved from dir_fd; the joined path serves only the fault hook and the File's own
// record. There is no look beforehand as in open_with: opening without waiting and checked_open do
// that work.
IoResult<File> open_in(int dir_fd, const Path& folder, const std::string& name, int flags, FileOp op) {
    const Path path = folder / name;
    if (auto fault = injected(op, path)) return io_fail(*fault);
    int fd;
    do {
        // O_NOFOLLOW makes the open fail when a link is at the name.
        fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENXIO) return io_fail(not_regular_error());  // a pipe without a reader
        return last_error();
    }
    return checked_open(File(fd, path));
}

}  // namespace

IoResult<File> Dir::open_read(const std::string& name) const {
    return open_in(handle_, path_, name, O_RDONLY, FileOp::Open);
}

// A link at the name makes this fail, whereas the call of the same name that takes a path removes
// the link first.
IoResult<File> Dir::create_or_truncate(const std::string& name) const {
    return open_in(handle_, path_, name, O_WRONLY | O_CREAT | O_TRUNC, FileOp::Create);
}

// O_EXCL makes the check for an existing entry and the creation one step, so two callers cannot
// both succeed.
IoResult<File> Dir::create_new(const std::string& name) const {
    return open_in(handle_, path_, name, O_WRONLY | O_CREAT | O_EXCL, FileOp::Create);
}

IoResult<FileInfo> Dir::status(const std::string& name) const {
    if (auto fault = injected(FileOp::Status, path_ / name)) return io_fail(*fault);
    return detail::info_at(handle_, name);
}

IoResult<void> Dir::rename_replace(const std::string& from, const std::string& to) const {
    if (auto fault = injected(FileOp::Rename, path_ / to)) return io_fail(*fault);
    // The same descriptor on both sides keeps source and target in this folder. An existing target
    // is replaced in one step, so others see either the old file or the new one.
    if (::renameat(handle_, from.c_str(), handle_, to.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> Dir::remove_file(const std::string& name) const {
    if (auto fault = injected(FileOp::Remove, path_ / name)) return io_fail(*fault);
    // With flags of 0 this removes a file or a link itself, but not a folder.
    if (::unlinkat(handle_, name.c_str(), 0) != 0) return last_error();
    return {};
}

// Opening "." gives the listing a position of its own. A duplicated descriptor would share the
// position, and a second listing would start where the first one ended.
IoResult<std::vector<DirEntry>> Dir::list() const {
    if (auto fault = injected(FileOp::List, path_)) return io_fail(*fault);
    // Lists through a new description of this same folder, never by its path again.
    int fd = ::openat(handle_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return detail::list_open_folder(fd);
}

IoResult<FileInfo> Dir::info() const { return detail::info_of_handle(handle_); }

IoResult<Dir> open_dir_nofollow(const Path& path) {
    if (auto fault = injected(FileOp::Open, path)) return io_fail(*fault);
    int fd;
    do {
        // O_NOFOLLOW guards the last component only; links earlier in the path are still followed.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return Dir(fd, path);
}

IoResult<File> open_read(const Path& path) { return open_with(path, O_RDONLY, FileOp::Open); }

IoResult<File> open_read_nofollow(const Path& path) { return open_with(path, O_RDONLY | O_NOFOLLOW, FileOp::Open); }

// O_EXCL fails for a link at the path too, even one whose target is missing.
IoResult<File> create_new(const Path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, FileOp::Create);
}

IoResult<File> create_or_truncate(const Path& path) {
    struct stat st {};
    // A link at the name is taken away, never written through: what it points to stays as it is.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (auto removed = kb::fs::remove_file(path); !removed) return io_fail(removed.error());
    }
    // O_NOFOLLOW is still needed after the removal: a link put at the path in between makes the
    // open fail instead of being written through.
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, FileOp::Create);
}

// Without O_NOFOLLOW a link leads to its target, which is truncated, or created if it does not
// exist yet.
IoResult<File> create_or_truncate_through_link(const Path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, FileOp::Create);
}

// There is no O_TRUNC, so existing content stays until the caller changes it.
IoResult<File> open_read_write_create(const Path& path) {
    return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW, FileOp::Create);
}

IoResult<FileInfo> status(const Path& path) {
    if (auto fault = injected(FileOp::Status, path)) return io_fail(*fault);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
}

IoResult<FileInfo> symlink_status(const Path& path) {
    if (auto fault = injected(FileOp::Status, path)) return io_fail(*fault);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
}

// A link with a missing target still exists here. Any failure of lstat gives false, and the fault
// hook is not asked.
bool exists_nofollow(const Path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace detail {

// Takes over fd in every case: closedir closes it with the stream, and the failure branch closes
// it by hand. Callers must not use it afterwards.
IoResult<std::vector<DirEntry>> list_open_folder(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, because close may set errno and hide the real cause.
        int err = errno;
        ::close(fd);
        return io_fail(io_error_from_errno(err));
    }
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno != 0) {
                int err = errno;
                ::closedir(dir);
                return io_fail(io_error_from_errno(err));
            }
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        FileType type = FileType::Other;
        switch (ent->d_type) {
            case DT_REG: type = FileType::Regular; break;
            case DT_DIR: type = FileType::Directory; break;
            case DT_LNK: type = FileType::Symlink; break;
            // Some file systems do not report a type with the entry, so it is asked for
            // separately, without following a link. If that fails, the entry stays in the list as
            // Other.
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = type_of(st.st_mode);
                break;
            }
            default: break;
        }
        entries.push_back(DirEntry{std::string(name), type});
    }
    ::closedir(dir);
    // readdir promises no order. Comparing bytes gives the same order under any locale, with B
    // before a.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace detail

IoResult<std::vector<DirEntry>> list_dir(const Path& path) {
    if (auto fault = injected(FileOp::List, path)) return io_fail(*fault);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return detail::list_open_folder(fd);
}

IoResult<void> create_dir(const Path& path) { return make_dir(path, 0755); }

IoResult<void> create_dirs(const Path& path) { return make_dirs(path, 0755); }

// The private modes leave group and others no access from the moment the folder exists, so there
// is no gap before a later change of mode.
IoResult<void> create_private_dir(const Path& path) { return make_dir(path, 0700); }

IoResult<void> create_private_dirs(const Path& path) { return make_dirs(path, 0700); }

IoResult<void> remove_file(const Path& path) {
    if (auto fault = injected(FileOp::Remove, path)) return io_fail(*fault);
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

// rmdir refuses a folder that still has entries, which is why remove_all empties each one first.
IoResult<void> remove_dir(const Path& path) {
    if (auto fault = injected(FileOp::Remove, path)) return io_fail(*fault);
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> rename_replace(const Path& from, const Path& to) {
    if (auto fault = injected(FileOp::Rename, to)) return io_fail(*fault);
    // Replaces the target in one step within one file system; across two the system refuses, and
    // nothing is copied instead.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> hard_link(const Path& existing, const Path& link) {
    if (auto fault = injected(FileOp::HardLink, link)) return io_fail(*fault);
    if (::link(existing.c_str(), link.c_str()) != 0) return last_error();
    return {};
}

// The target is stored as given and need not exist; a relative one is later resolved from the
// folder of the link, not from the current directory.
IoResult<void> create_symlink(const Path& target, const Path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) return last_error();
    return {};
}

IoResult<Path> canonical(const Path& path) {
    // With a null buffer realpath allocates the result, so it is freed below once Path has copied
    // it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return last_error();
    Path result(resolved);
    std::free(resolved);
    return result;
}

// Makes changes of names in the folder durable, such as a file just created or renamed there.
IoResult<void> flush_dir(const Path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int rc = ::fsync(fd);
    // Kept before close, which could overwrite the error of fsync.
    int err = errno;
    ::close(fd);
    if (rc != 0) return io_fail(io_error_from_errno(err));
    return {};
}

namespace {

// Checks the UTF-8 sequence that starts at s[i]. Returns its length when it is well formed;
// otherwise 0, with `invalid` set to the length of its maximal subpart (the bytes that one
// U+FFFD replaces, as the Unicode standard recommends).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& invalid) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. For the same reason
    // 0xE0 and 0xF0 below raise the lower limit of the second byte.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }  // no surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead == 0xF4) { length = 4; high = 0x8F; }  // nothing above U+10FFFF
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else {
        // A byte that can start nothing, such as a stray 0x80 or 0xFF, is replaced on its own.
        invalid = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // Only the second byte has a narrowed range. For E2 82 41 the third byte does not fit, so
        // invalid is 2: one U+FFFD stands for E2 82, and 41 is read afresh. Text that ends inside
        // a sequence fails through the size test.
        bool fits = i + k < s.size() && byte(i + k) >= (k == 1 ? low : 0x80) && byte(i + k) <= (k == 1 ? high : 0xBF);
        if (!fits) {
            invalid = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

// Empty text counts as valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t invalid = 0;
        std::size_t length = utf8_sequence(s, i, invalid);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Refuses ill-formed text instead of repairing it, since a repaired name would point to a
// different item.
IoResult<Path> path_from_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) return io_fail(make_io_error(IoErrorKind::InvalidInput, std::string(kInvalidPathText)));
    return Path(std::string(text));
}

IoResult<std::string> path_to_utf8(const Path& path) {
    if (!is_valid_utf8(path.native())) return io_fail(make_io_error(IoErrorKind::InvalidInput, std::string(kInvalidPathText)));
    return path.native();
}

// For display only, since a replaced byte cannot be turned back: 61 FF 62 becomes a, U+FFFD, b.
// Valid paths come back unchanged.
std::string path_text(const Path& path) {
    const std::string& s = path.native();
    if (is_valid_utf8(s)) return s;
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t invalid = 0;
        std::size_t length = utf8_sequence(s, i, invalid);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // invalid is at least 1 whenever the length is 0, so the loop moves on each turn.
            i += invalid;
        } else {
            out.append(s, i, length);
            i += length;
        }
    }
    return out;
}

IoResult<std::uint32_t> file_permissions(const Path& path) {
    if (auto fault = injected(FileOp::Status, path)) return io_fail(*fault);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
    // file type. stat follows links, so these are the target's bits.
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

IoResult<void> set_file_permissions(File& file, std::uint32_t permissions) {
    if (auto fault = injected(FileOp::Write, file.path())) return io_fail(*fault);
    // Changes the open file itself, whatever its path now names; unlike the mode of a new file,
    // this one is not narrowed by the umask.
    if (::fchmod(file.native_handle(), static_cast<mode_t>(permissions & 07777)) != 0) return last_error();
    return {};
}

}  // namespace kb::fs
