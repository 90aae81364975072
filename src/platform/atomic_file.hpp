#pragma once
// Files replaced in one step: a reader, or a crash at any moment, sees the old file or the new
// one, never a part of either and never none. No temporary file outlives a failure.
//
// Two forms, both through the file seam (and so its fault hook):
// - record files: the whole text goes to "<name>.json.tmp" beside "<name>.json", is flushed
//   to disk, and one replacing rename puts it in place. The old file is never deleted first.
// - everything else (downloads, backups, receipts, staged files): a new temporary file named
//   ".tmp" and six random ASCII letters or digits in the target's folder, written (at once or
//   in pieces through TempFile), flushed, and moved over the target by a replacing rename.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace kb::fs {

// The temporary name of a record file: its extension "json" becomes "json.tmp".
Path record_temp_path(const Path& record);

// A record file's whole text, or none when it does not exist. Only "not found" reads as none:
// any other failure to look at the file fails, so that a later save cannot replace a record
// that could not be read.
IoResult<std::optional<std::string>> read_record_file(const Path& record);

// Writes a record file (inventory.json, destinations.json, install-history.json) in full.
IoResult<void> write_record_file(const Path& record, std::string_view text);

// Writes `bytes` to a new temporary file in the target's folder and moves it over the target.
IoResult<void> replace_file_atomically(const Path& target, std::span<const std::byte> bytes);
IoResult<void> replace_file_atomically(const Path& target, std::string_view bytes);

// The start of every temporary file's name unless a caller names its own.
inline constexpr std::string_view kTempFilePrefix = ".tmp";

// True for a name that TempFile gives: the prefix (".tmp") and six ASCII letters or digits.
bool is_temp_file_name(std::string_view name, std::string_view prefix = kTempFilePrefix);

// Removes the temporary files that interrupted writes left directly in `folder`: regular files
// named as TempFile names them with `prefix`, owned by this process's user and held by no live
// writer, whatever their mode; nothing else is touched. Failures are ignored: a leftover that
// cannot go now goes next time.
void remove_leftover_temp_files(const Path& folder, std::string_view prefix = kTempFilePrefix);

// A new temporary file, written in pieces and then persisted over its target. Until it is
// persisted it belongs to this object: destruction (or discard) closes and deletes it.
class TempFile {
public:
    // Creates `prefix` (".tmp") plus six random letters or digits in `folder`, never over an
    // existing file. A failure names the path: "{own text of the error} at path \"{path}\"",
    // with the error's kind kept but no operating-system code (the code table of the error
    // sentences then leaves it as it is).
    static IoResult<TempFile> create_in(const Path& folder, std::string_view prefix = kTempFilePrefix);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const Path& path() const { return path_; }
    File& file() { return file_; }

    IoResult<void> write_all(std::span<const std::byte> data) { return file_.write_all(data); }
    IoResult<void> write_all(std::string_view data) { return file_.write_all(data); }
    IoResult<void> flush() { return file_.flush(); }

    // Flushes the file to disk, closes it and renames it over `target` (same folder, or at
    // least the same volume). On success the object no longer owns a file. On failure the
    // file stays open and owned, and is deleted with the object.
    IoResult<void> persist(const Path& target);

    // Renames the file over `target` without flushing it first, for files whose loss in a
    // power cut only costs a repeat (downloads into staging). Ownership as with persist.
    IoResult<void> persist_unflushed(const Path& target);

    // Closes and deletes the file now; a failure to delete is ignored.
    void discard();

private:
    TempFile(File file, Path path) : file_(std::move(file)), path_(std::move(path)) {}

    File file_;
    Path path_;  // empty once persisted or discarded
};

}  // namespace kb::fs
