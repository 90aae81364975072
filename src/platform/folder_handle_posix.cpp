/*
 * Works on entries inside open folders through descriptors, so names above a folder are not looked
 * up again once it is open. The calls that take an entry name share one order: refuse a name that
 * is not a single component, ask the fault hook with the entry's full path, then make the system
 * call against the parent's descriptor. The stored path serves messages and the hook, not the
 * lookup. Folder owns its descriptor and closes it when destroyed or assigned over. Copying and
 * group flushing start with a faster kernel facility and fall back to plain calls for whatever it
 * leaves undone.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/folder_handle.hpp"

namespace kb::fs {

namespace {

using detail::injected_fault;

// One piece of a copy: large enough that the calls cost nothing next to the bytes.
constexpr std::size_t kCopyPiece = 1 << 20;

// Reads errno, so it belongs directly after the call that failed.
std::unexpected<IoError> last_error() { return io_fail(io_error_from_errno(errno)); }

// A name is one component: never empty, never with a separator.
bool is_plain_name(std::string_view name) { return !name.empty() && name.find('/') == std::string_view::npos; }

std::unexpected<IoError> not_a_name() { return io_fail(io_error_from_errno(EINVAL)); }

// Also false when the entry has gone or cannot be examined; the caller then reports an ordinary
// error instead of a link.
bool is_link_at(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

IoResult<Folder> open_directory_at(int folder, const std::string& name, Path path, FolderUse use) {
    // O_PATH needs no read permission on the folder itself, which is what lets a folder of mode
    // 0711 be passed through. The descriptor serves as a base for further lookups, but fsync and
    // reading refuse it. Held gets the same read access as Everything.
    const int access = use == FolderUse::PassThrough ? O_PATH : O_RDONLY;
    int fd;
    do {
        fd = ::openat(folder, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Depending on the system a link met with O_DIRECTORY reads as "not a folder".
        if (errno == ENOTDIR && is_link_at(folder, name)) return io_fail(io_error_from_errno(ELOOP));
        return last_error();
    }
    return Folder(fd, std::move(path));
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
    // Without this test, assigning a folder to itself would close the descriptor and then keep its
    // number.
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

Folder::~Folder() {
    if (handle_ >= 0) ::close(handle_);
}

IoResult<void> Folder::flush() {
    if (auto fault = injected_fault(FileOp::Flush, path_)) return io_fail(*fault);
    // On a folder, fsync covers its entries and not the contents of the files in it, which need a
    // flush of their own.
    if (::fsync(handle_) != 0) return last_error();
    return {};
}

namespace {

IoResult<Owner> owner_of_handle(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return Owner{static_cast<std::uint32_t>(st.st_uid)};
}

}  // namespace

IoResult<Owner> owner_of(const File& file) { return owner_of_handle(file.native_handle()); }

IoResult<Owner> owner_of(const Folder& folder) { return owner_of_handle(folder.native_handle()); }

IoResult<Owner> owner_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    if (auto fault = injected_fault(FileOp::Status, parent.path_of(name))) return io_fail(*fault);
    struct stat st {};
    if (::fstatat(parent.native_handle(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return Owner{static_cast<std::uint32_t>(st.st_uid)};
}

IoError link_error() { return io_error_from_errno(ELOOP); }

// ELOOP is what openat reports for a link under O_NOFOLLOW, and what open_directory_at puts in
// place of ENOTDIR when it finds a link there.
bool is_link_error(const IoError& error) {
    return error.is_os_error && error.os_code == ELOOP && error.kind == IoErrorKind::Other;
}

// The hook is asked once, with the whole path, not for each component. For "/a/./b/" the walk
// opens "/", then "a" only to pass through, then "b" with read access.
IoResult<Folder> open_folder(const Path& path) {
    if (auto fault = injected_fault(FileOp::Open, path)) return io_fail(*fault);
    Path start = path.is_absolute() ? Path("/") : Path(".");
    int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // A relative path starts from an empty path, so that the folder for "a/b" is called "a/b" and
    // not "./a/b".
    Folder folder(fd, path.is_absolute() ? start : Path());
    // Collected before the walk, because the last real component is opened differently and a
    // trailing separator would otherwise hide which one that is.
    std::vector<Path> parts;
    for (const Path& part : path.relative_path()) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;  // what a trailing separator or "./" leaves
        parts.push_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        auto next = open_directory_at(folder.native_handle(), parts[i].native(), folder.path() / parts[i],
                                      last ? FolderUse::Everything : FolderUse::PassThrough);
        if (!next) return io_fail(next.error());
        // The child is already open when this assignment closes its parent, so the walk holds no
        // more than two folders at a time.
        folder = std::move(*next);
    }
    return folder;
}

// For example, "a//b/./c/" gives "a", "b" and "c".
std::vector<std::string> names_of(const Path& relative) {
    std::vector<std::string> names;
    for (const Path& part : relative) {
        if (part.empty() || part == ".") continue;
        names.push_back(part.native());
    }
    return names;
}

IoResult<Folder> open_folder_at(const Folder& parent, std::string_view name, FolderUse use) {
    if (!is_plain_name(name)) return not_a_name();
    Path path = parent.path_of(name);
    if (auto fault = injected_fault(FileOp::Open, path)) return io_fail(*fault);
    return open_directory_at(parent.native_handle(), std::string(name), std::move(path), use);
}

IoResult<void> create_folder_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    if (auto fault = injected_fault(FileOp::CreateDir, parent.path_of(name))) return io_fail(*fault);
    // The umask can take bits away from this mode. No handle comes back; a caller that goes on to
    // open the folder with open_folder_at still gets a link error if a link has replaced it.
    if (::mkdirat(parent.native_handle(), std::string(name).c_str(), 0755) != 0) return last_error();
    return {};
}

IoResult<void> create_private_folder_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    if (auto fault = injected_fault(FileOp::CreateDir, parent.path_of(name))) return io_fail(*fault);
    // The mode is given at creation, so there is no moment in which other users could enter the
    // folder.
    if (::mkdirat(parent.native_handle(), std::string(name).c_str(), 0700) != 0) return last_error();
    return {};
}

// Descriptor 7 gives "/proc/self/fd/7". "self" is whichever process does the lookup, so the path
// means nothing useful to another process.
Path path_through(const Folder& folder) { return Path("/proc/self/fd") / std::to_string(folder.native_handle()); }

std::size_t held_components(const Path& path) {
    constexpr std::size_t kPrefix = 5;  // "/", "proc", "self", "fd" and the descriptor
    const std::array<std::string_view, 4> fixed{"/", "proc", "self", "fd"};
    std::size_t index = 0;
    for (const Path& part : path) {
        const std::string& name = part.native();
        if (index < fixed.size()) {
            if (name != fixed[index]) return 0;
        } else {
            // "/proc/self/fd/7/a" gets here with "7" and yields 5; "/proc/self/fd/x" yields 0, and
            // a path that ends earlier falls out of the loop to 0. Only the text is judged, not
            // whether the descriptor is open.
            return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })
                       ? kPrefix
                       : 0;
        }
        ++index;
    }
    return 0;
}

IoResult<FileInfo> status_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    if (auto fault = injected_fault(FileOp::Status, parent.path_of(name))) return io_fail(*fault);
    return detail::info_at(parent.native_handle(), std::string(name));
}

IoResult<std::vector<DirEntry>> list_folder(const Folder& folder) {
    if (auto fault = injected_fault(FileOp::List, folder.path())) return io_fail(*fault);
    // The listing gets a handle of its own, so the folder's stays open for the caller.
    int fd = ::openat(folder.native_handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // The descriptor was opened anew, not duplicated, so it has its own read position and repeated
    // listings each begin at the start. list_open_folder closes it, on failure too.
    return detail::list_open_folder(fd);
}

IoResult<File> open_read_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    Path path = parent.path_of(name);
    if (auto fault = injected_fault(FileOp::Open, path)) return io_fail(*fault);
    int fd;
    do {
        // Non-blocking, so a pipe put there opens at once instead of waiting for a writer.
        fd = ::openat(parent.native_handle(), std::string(name).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    // O_NONBLOCK was wanted for the open alone; it is cleared so that later reads wait for data in
    // the usual way.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return File(fd, std::move(path));
}

IoResult<File> create_new_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    Path path = parent.path_of(name);
    if (auto fault = injected_fault(FileOp::Create, path)) return io_fail(*fault);
    int fd;
    do {
        // O_EXCL makes the check and the creation one step and counts even a dangling link as
        // present. create_temporary_at relies on that failure to try another name.
        fd = ::openat(parent.native_handle(), std::string(name).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return File(fd, std::move(path));
}

IoResult<void> rename_noreplace_at(const Folder& parent, std::string_view from, std::string_view to) {
    if (!is_plain_name(from) || !is_plain_name(to)) return not_a_name();
    if (auto fault = injected_fault(FileOp::Rename, parent.path_of(to))) return io_fail(*fault);
    // The kernel checks `to` and moves in one step; a separate check beforehand would leave a gap
    // in which a file could appear and be replaced. Where the file system does not support the
    // flag the call fails, and no plain rename is tried instead.
    if (::renameat2(parent.native_handle(), std::string(from).c_str(), parent.native_handle(), std::string(to).c_str(),
                    RENAME_NOREPLACE) != 0)
        return last_error();
    return {};
}

IoResult<void> remove_file_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    if (auto fault = injected_fault(FileOp::Remove, parent.path_of(name))) return io_fail(*fault);
    // Without AT_REMOVEDIR, unlinkat refuses a folder, so this cannot remove one by mistake.
    if (::unlinkat(parent.native_handle(), std::string(name).c_str(), 0) != 0) return last_error();
    return {};
}

IoResult<void> remove_folder_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return not_a_name();
    if (auto fault = injected_fault(FileOp::Remove, parent.path_of(name))) return io_fail(*fault);
    if (::unlinkat(parent.native_handle(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

// Returns the number of bytes copied by this call. On an error, the pieces already written stay in
// `to`, and clearing them away is up to the caller.
IoResult<std::uint64_t> copy_file_contents(File& from, File& to) {
    struct stat source {};
    if (::fstat(from.native_handle(), &source) != 0) return last_error();
    std::uint64_t total = 0;
    bool in_kernel = true;
    std::vector<std::byte> buffer;
    for (;;) {
        if (auto fault = injected_fault(FileOp::Read, from.path())) return io_fail(*fault);
        if (auto fault = injected_fault(FileOp::Write, to.path())) return io_fail(*fault);
        if (in_kernel) {
            // Null offsets make the call use and advance both files' own positions, which is what
            // allows read and write to carry on from the same place.
            ssize_t n = ::copy_file_range(from.native_handle(), nullptr, to.native_handle(), nullptr, kCopyPiece, 0);
            if (n > 0) {
                total += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A file of 2.5 MiB copied from its start arrives as two full pieces and a half one;
            // the next call returns 0 with the total at the size. A copy begun mid-file ends below
            // the size, so one plain read confirms the end.
            if (n == 0 && total >= static_cast<std::uint64_t>(source.st_size)) return total;
            // Across volumes, on file systems without it, or when it stops short of the size,
            // plain reads and writes take over where it stopped.
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
                return last_error();
            // The switch lasts for the rest of the copy. The buffer is allocated only now, as the
            // kernel path has no use for it.
            in_kernel = false;
            buffer.resize(kCopyPiece);
        }
        ssize_t n = ::read(from.native_handle(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return total;
        std::span<const std::byte> rest(buffer.data(), static_cast<std::size_t>(n));
        // A write may take only part of the piece, so the remainder is offered again until nothing
        // is left.
        while (!rest.empty()) {
            ssize_t written = ::write(to.native_handle(), rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            // Treated as a failure, since going on without progress could loop forever.
            if (written == 0) return io_fail(make_io_error(IoErrorKind::Other, "failed to write whole buffer"));
            rest = rest.subspan(static_cast<std::size_t>(written));
        }
        total += static_cast<std::uint64_t>(n);
    }
}

// Offset 0 with length 0 covers the file to its end. This neither writes the file's metadata nor
// empties the disk's cache, so it does not replace a flush.
void start_write_back(File& file) {
    (void)::sync_file_range(file.native_handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}


namespace {

// Kernel-side asynchronous flushes: the kernel's own workers run them side by side, so the
// disk sees them together and merges their cache flushes; no thread of ours is involved.
// Fills `errors` for each file it flushed and returns how many that was (from the front);
// the rest are left to the caller, also when the system offers no such flushes.
std::size_t flush_side_by_side(std::span<File* const> files, std::vector<int>& errors) {
    // io_setup insists on a context that is zero beforehand.
    aio_context_t context = 0;
    if (::syscall(SYS_io_setup, static_cast<long>(files.size()), &context) != 0) return 0;
    std::vector<iocb> requests(files.size());
    std::vector<iocb*> pointers(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::memset(&requests[i], 0, sizeof(iocb));
        requests[i].aio_fildes = static_cast<std::uint32_t>(files[i]->native_handle());
        requests[i].aio_lio_opcode = IOCB_CMD_FSYNC;
        // Completions may arrive in any order; this index comes back with the event and leads to
        // the right slot in `errors`.
        requests[i].aio_data = i;
        pointers[i] = &requests[i];
    }
    // The kernel takes requests from the front and may accept fewer than offered: with 3 of 5
    // accepted, the last two files are left to the caller's fsync.
    long submitted = ::syscall(SYS_io_submit, context, static_cast<long>(files.size()), pointers.data());
    if (submitted < 0) submitted = 0;
    // One more than needed, so the buffer is not empty when nothing was submitted.
    std::vector<io_event> events(static_cast<std::size_t>(submitted) + 1);
    for (long done = 0; done < submitted;) {
        // Waits without a time limit for at least one completion and takes at most those still
        // outstanding.
        long got = ::syscall(SYS_io_getevents, context, 1L, submitted - done, events.data(), nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;  // cannot happen with a valid context; the files stay unflushed and fail below
        }
        for (long k = 0; k < got; ++k)
            errors[static_cast<std::size_t>(events[k].data)] = events[k].res < 0 ? static_cast<int>(-events[k].res) : 0;
        done += got;
    }
    ::syscall(SYS_io_destroy, context);
    // Counts the flushes handed to the kernel, not those that succeeded; their outcomes are in
    // `errors`.
    return static_cast<std::size_t>(submitted);
}

}  // namespace

IoResult<void> flush_files(std::span<File* const> files) {
    // The hook is asked about all files before the first flush, so an injected fault means that
    // none was flushed.
    for (File* file : files)
        if (auto fault = injected_fault(FileOp::Flush, file->path())) return io_fail(*fault);
    // -1: not flushed yet.
    std::vector<int> errors(files.size(), -1);
    std::size_t flushed = files.size() > 1 ? flush_side_by_side(files, errors) : 0;
    for (std::size_t i = flushed; i < files.size(); ++i) errors[i] = ::fsync(files[i]->native_handle()) == 0 ? 0 : errno;
    for (int error : errors) {
        // Still -1 means that a flush was submitted but its completion never collected. That is
        // reported as an I/O error, as nothing shows that the data reached the disk.
        if (error == -1) return io_fail(io_error_from_errno(EIO));
        if (error != 0) return io_fail(io_error_from_errno(error));
    }
    return {};
}

}  // namespace kb::fs
