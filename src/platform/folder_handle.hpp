#pragma once
// Open folders, and the file and folder calls that name an entry inside one.
//
// A folder is opened one component at a time and never through a link, and everything below
// it is reached from its handle, so renaming a folder or putting a link in its place meanwhile
// cannot send a later call anywhere else (on Windows: handles opened with
// FILE_FLAG_OPEN_REPARSE_POINT and names relative to them).
//
// Every call goes through the file seam's fault hook with the path the entry has under the
// folder's path.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

namespace kb::fs {

class Folder {
public:
    Folder() = default;
    Folder(NativeHandle handle, Path path) : handle_(handle), path_(std::move(path)) {}
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    bool is_open() const { return handle_ != kNoHandle; }
    NativeHandle native_handle() const { return handle_; }
    // The path it was opened by, for messages and the fault hook.
    const Path& path() const { return path_; }
    Path path_of(std::string_view name) const { return path_ / name_path(name); }

    // Writes the folder's entries (new names, renames) to disk.
    IoResult<void> flush();

private:
    NativeHandle handle_ = kNoHandle;
    Path path_;
};

// Who owns a file or folder: the owner's security identifier on Windows, the user id here.
struct Owner {
#ifdef _WIN32
    std::string sid;  // "S-1-5-21-..."
#else
    std::uint32_t user_id = 0;
#endif
    bool operator==(const Owner&) const = default;
};

IoResult<Owner> owner_of(const File& file);
IoResult<Owner> owner_of(const Folder& folder);
// The owner of the entry `name` in `parent` itself, a link not followed.
IoResult<Owner> owner_at(const Folder& parent, std::string_view name);

// True for the error of a call that met a link where it follows none.
bool is_link_error(const IoError& error);
// That error, for a caller that finds the link itself.
IoError link_error();

// What a folder is opened for. A folder opened only to reach what lies below it needs no more
// than the right to pass through it, as path lookup does: a home folder of mode 0711 (or, on
// Windows, traverse checking) lets its user reach its files without listing it. Such a handle
// can open and make entries below it, but cannot list or flush the folder.
// A folder opened to be held for long keeps its name as long as the handle lives: on Windows
// nobody may rename or delete it meanwhile (no delete sharing); here it is opened as for
// Everything, and path_through reaches it instead of its name.
enum class FolderUse { Everything, PassThrough, Held };

// Opens a folder by its path, component by component from the file-system root (or from the
// current folder for a relative path), the folders above it only to pass through; a link at any
// component fails with a link error.
IoResult<Folder> open_folder(const Path& path);
// The names of a checked relative path as the functions below take them, one a component; "."
// and empty components dropped.
std::vector<std::string> names_of(const Path& relative);
// The folder `name` inside `parent`; a link there fails with a link error.
IoResult<Folder> open_folder_at(const Folder& parent, std::string_view name, FolderUse use = FolderUse::Everything);
// Makes the folder `name` inside `parent`; fails with AlreadyExists when anything is there.
IoResult<void> create_folder_at(const Folder& parent, std::string_view name);
// The same, private to the user as create_private_dir makes it.
IoResult<void> create_private_folder_at(const Folder& parent, std::string_view name);

// A path for the calls that take paths which reaches the open folder itself, whatever has
// become of the names that led to it: here the handle's entry in /proc/self/fd, which the
// kernel resolves to the open folder without looking at any name above it; on Windows the
// folder's own path, which stays its path while the folder and every folder above it are held
// (FolderUse::Held). Valid while the handle is open.
Path path_through(const Folder& folder);
// How many leading components of `path` are such a path to a held folder, 0 for none: a link
// check of the path starts after them, as no name above the held folder is looked up.
std::size_t held_components(const Path& path);

// The entry itself, a link not followed.
IoResult<FileInfo> status_at(const Folder& parent, std::string_view name);
IoResult<std::vector<DirEntry>> list_folder(const Folder& folder);  // sorted by name bytes

// Opens an entry for reading; a link fails with a link error. Never waits for a writer to
// open a pipe: what is not a regular file or a folder can be opened but not read.
IoResult<File> open_read_at(const Folder& parent, std::string_view name);
// Creates a new file for writing; fails with AlreadyExists when anything, a link too, is there.
IoResult<File> create_new_at(const Folder& parent, std::string_view name);

// A new file named ".tmp" and six random ASCII letters or digits inside `parent`, the form
// every temporary file of the program has (`is_temp_file_name`); returns it with its name.
IoResult<std::pair<File, std::string>> create_temporary_at(const Folder& parent);

// Moves `from` to `to`, both inside `parent`, failing with AlreadyExists when anything is at
// `to`: nothing is ever replaced. The fault hook sees the path of `to`.
IoResult<void> rename_noreplace_at(const Folder& parent, std::string_view from, std::string_view to);
IoResult<void> remove_file_at(const Folder& parent, std::string_view name);    // a file or a link itself
IoResult<void> remove_folder_at(const Folder& parent, std::string_view name);  // an empty folder

// Copies the rest of `from` into `to` at their current positions, in the kernel where the file
// system can; the hook sees a Read of `from` and a Write of `to` for each piece.
IoResult<std::uint64_t> copy_file_contents(File& from, File& to);

// Asks the system to start writing the file's new pages to disk, without waiting for them;
// a later flush waits. Only a hint: a failure shows again in that flush.
void start_write_back(File& file);

// Flushes each file to disk as File::flush does, letting the system work on all of them at
// once instead of one after another (on Windows: FlushFileBuffers of each). Fails with the
// error of the first file in the given order that failed.
IoResult<void> flush_files(std::span<File* const> files);

}  // namespace kb::fs
