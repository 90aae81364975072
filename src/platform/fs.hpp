#pragma once
// The file seam: every file, folder and link call of the program goes through here.
//
// Paths are native paths of the machine. Nothing follows a link unless its name says so.
// Call these qualified (fs::status): unqualified calls with a path argument also find std::filesystem.
// Tests may install a fault hook that makes any mutating call fail as the operating
// system would (disk full, file in use, the Windows security codes); production never does.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace kb::fs {

using Path = std::filesystem::path;

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    std::uint64_t device = 0;  // with `inode`, the file's identity (volume serial and file index)
    std::uint64_t inode = 0;
    std::uint64_t link_count = 0;
    std::int64_t modified_ns = 0;
    // When the content or the metadata last changed (nanoseconds since 1970). Unlike the
    // modification time, no caller can set it back.
    std::int64_t changed_ns = 0;
    bool is_regular() const { return type == FileType::Regular; }
    bool is_directory() const { return type == FileType::Directory; }
    bool is_symlink() const { return type == FileType::Symlink; }
};

// The system's handle of an open file or folder: a descriptor here, a HANDLE on Windows.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

struct DirEntry {
    // Raw bytes of the name; on Windows its UTF-8, or the exact form of a name that is not
    // Unicode text (see entry_path), which is no valid UTF-8.
    std::string name;
    FileType type = FileType::Other;  // of the entry itself, links not followed
};

// The path of one entry name as listings give it and the calls by name take it: its bytes
// here, UTF-8 on Windows (where an unpaired surrogate keeps the three bytes a listing gives it,
// and any other ill-formed sequence gets U+FFFD).
Path name_path(std::string_view name);

// An open file. Closing (or destruction) releases it.
class File {
public:
    File() = default;
    explicit File(NativeHandle handle, Path path) : handle_(handle), path_(std::move(path)) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return handle_ != kNoHandle; }
    NativeHandle native_handle() const { return handle_; }
    const Path& path() const { return path_; }

    // Reads up to buffer.size() bytes; 0 at the end of the file.
    IoResult<std::size_t> read(std::span<std::byte> buffer);
    // Reads until the buffer is full or the file ends; returns the count read.
    IoResult<std::size_t> read_full(std::span<std::byte> buffer);
    // Reads up to buffer.size() bytes at `offset`, leaving the file position alone; 0 past the end.
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    IoResult<void> write_all(std::span<const std::byte> data);
    IoResult<void> write_all(std::string_view data);
    IoResult<void> flush();  // to disk
    // An exclusive lock on the whole file, held by this handle until it is closed; never waits.
    // False when another handle, in this process or another, holds a lock on the file.
    IoResult<bool> try_lock_exclusive();
    IoResult<FileInfo> info();
    IoResult<void> seek(std::uint64_t offset);
    IoResult<void> truncate(std::uint64_t size);
    void close();

private:
    NativeHandle handle_ = kNoHandle;
    Path path_;
};

// An open folder. Calls by name act inside the folder that was opened, whatever later happens
// to the path that reached it, and never follow a link at the name: what an elevated process
// writes, renames or deletes there cannot be steered elsewhere by a planted link.
class Dir {
public:
    Dir() = default;
    Dir(NativeHandle handle, Path path) : handle_(handle), path_(std::move(path)) {}
    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();

    bool is_open() const { return handle_ != kNoHandle; }
    // The path the folder was opened by, for messages and for names joined to it.
    const Path& path() const { return path_; }

    IoResult<File> open_read(const std::string& name) const;
    IoResult<File> create_or_truncate(const std::string& name) const;
    // A new file; fails with AlreadyExists when anything, a link too, is at the name.
    IoResult<File> create_new(const std::string& name) const;
    IoResult<FileInfo> status(const std::string& name) const;  // of the name itself
    IoResult<void> rename_replace(const std::string& from, const std::string& to) const;
    IoResult<void> remove_file(const std::string& name) const;
    IoResult<std::vector<DirEntry>> list() const;  // sorted by name bytes
    IoResult<FileInfo> info() const;                // of the folder

private:
    NativeHandle handle_ = kNoHandle;
    Path path_;
};

// Opens a folder; a link at the end of the path is refused (not followed).
IoResult<Dir> open_dir_nofollow(const Path& path);

// No open below waits on a pipe, socket or device: such an item fails with
// kNotRegularFileText before it is opened. A folder fails as the system fails it (reading it
// gives "Is a directory").
inline constexpr std::string_view kNotRegularFileText = "the path is not a regular file";

IoResult<File> open_read(const Path& path);
// Opens for reading without following a link at the end of the path.
IoResult<File> open_read_nofollow(const Path& path);
// Creates a new file; fails with AlreadyExists when anything is at the path.
IoResult<File> create_new(const Path& path);
// Creates or truncates a file for writing. A link at the end of the path is removed and a new
// file made in its place; nothing is ever written through it.
IoResult<File> create_or_truncate(const Path& path);
// The same through a link at the end, for a destination the user named outside the
// program's own folders.
IoResult<File> create_or_truncate_through_link(const Path& path);
// Opens for reading and writing, creating it when missing, never truncating, never following a link.
IoResult<File> open_read_write_create(const Path& path);

IoResult<FileInfo> status(const Path& path);          // follows links
IoResult<FileInfo> symlink_status(const Path& path);  // does not follow a link at the end
bool exists_nofollow(const Path& path);

IoResult<std::vector<DirEntry>> list_dir(const Path& path);  // sorted by name bytes
IoResult<void> create_dir(const Path& path);
IoResult<void> create_dirs(const Path& path);  // with all missing parents; an existing folder is fine
// As the two above, but every folder they create is private to the user (mode 0700), for the
// app-data folder and the folders of its own in it.
IoResult<void> create_private_dir(const Path& path);
IoResult<void> create_private_dirs(const Path& path);
IoResult<void> remove_file(const Path& path);  // a file or a link itself
IoResult<void> remove_dir(const Path& path);   // an empty folder
// Removes a folder and everything below it without following links (a link is removed as itself).
IoResult<void> remove_all(const Path& path);
// Moves over an existing target in one step.
IoResult<void> rename_replace(const Path& from, const Path& to);
IoResult<void> hard_link(const Path& existing, const Path& link);
IoResult<void> create_symlink(const Path& target, const Path& link);
IoResult<Path> canonical(const Path& path);  // every link resolved; the item must exist
IoResult<void> flush_dir(const Path& folder);

// Reads a whole (small) file, for record files.
IoResult<std::string> read_to_string(const Path& path);

// ---- Paths and text ---------------------------------------------------------------------
// Outside this layer a path is made from text only by path_from_utf8 and turned back into text
// only by path_to_utf8 or path_text, never by the path's own string members or constructors:
// on Windows those read and write the narrow code page, not UTF-8.

// The sentence of a path that is not valid Unicode, made from text or turned into text.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// The path that UTF-8 text names. Text that is not well-formed UTF-8 names no path: it fails
// with kInvalidPathText (InvalidInput).
IoResult<Path> path_from_utf8(std::string_view text);
// The path as UTF-8 text; a path that is not valid Unicode fails with kInvalidPathText.
IoResult<std::string> path_to_utf8(const Path& path);
// Text of a path for results and messages: its bytes, each ill-formed UTF-8 sequence (its
// maximal subpart) replaced by one U+FFFD.
std::string path_text(const Path& path);
// True when the path's bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Names as list_dir, Dir::list and the calls by name in an open folder give and take them: the
// system's own form, so a name read from disk that is not UTF-8 still reaches its own item.
// The item `name` inside `folder`.
Path entry_path(const Path& folder, std::string_view name);
// The last component of `path` as such a name.
std::string entry_name(const Path& path);
// Whether two components are the same name, byte for byte.
bool same_component(const Path& a, const Path& b);

// ---- Test seam --------------------------------------------------------------------------

enum class FileOp { Open, Create, Read, Write, Flush, Rename, Remove, CreateDir, HardLink, List, Status, Lock };

// Called before each call of the named kind; a returned error becomes that call's failure.
// It runs on the calling thread outside any lock of the seam, so it may use the seam itself;
// code under test that uses several threads calls it from each of them.
using FaultHook = std::function<std::optional<IoError>(FileOp op, const Path& path)>;

// Installs (or, with an empty hook, removes) the process-wide fault hook. For tests only.
void set_fault_hook(FaultHook hook);

}  // namespace kb::fs
