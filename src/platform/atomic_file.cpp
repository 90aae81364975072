#include "platform/atomic_file.hpp"

#include "platform/leftover_checks.hpp"
#include "platform/system.hpp"

namespace kb::fs {

namespace {

// A clash among 62^6 names is all but impossible; a few tries cover a crowded folder.
constexpr int kTempNameAttempts = 8;

// The path is quoted with its backslashes doubled, as a Windows path is written in such a text.
IoError with_path(IoError error, const Path& path) {
    std::string quoted;
    for (char c : path_text(path)) {
        if (c == '\\') quoted += '\\';
        quoted += c;
    }
    return make_io_error(error.kind, io_error_text(error) + " at path \"" + quoted + "\"");
}

// The rename makes the new file visible; flushing the folder makes that survive a power cut.
// Its failure is not reported: the replacement itself has already happened.
void flush_folder_of(const Path& target) {
    Path folder = target.parent_path();
    (void)kb::fs::flush_dir(folder.empty() ? Path(".") : folder);
}

}  // namespace

Path record_temp_path(const Path& record) {
    Path temp = record;
    temp.replace_extension("json.tmp");
    return temp;
}

IoResult<std::optional<std::string>> read_record_file(const Path& record) {
    auto info = kb::fs::status(record);
    if (!info) {
        if (info.error().kind == IoErrorKind::NotFound) return std::optional<std::string>{};
        return io_fail(info.error());
    }
    auto bytes = kb::fs::read_to_string(record);
    if (!bytes) return io_fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

IoResult<void> write_record_file(const Path& record, std::string_view text) {
    Path temp_path = record_temp_path(record);
    // A temporary file left by a crash is stale; it is made anew, never written through.
    (void)kb::fs::remove_file(temp_path);
    auto temp = kb::fs::create_new(temp_path);
    if (!temp) return io_fail(temp.error());
    auto done = temp->write_all(text);
    if (done) done = temp->flush();
    temp->close();
    // One replacing rename: the old record stays until the new one takes its place.
    if (done) done = kb::fs::rename_replace(temp_path, record);
    if (!done) {
        (void)kb::fs::remove_file(temp_path);
        return done;
    }
    flush_folder_of(record);
    return {};
}

IoResult<void> replace_file_atomically(const Path& target, std::span<const std::byte> bytes) {
    Path folder = target.parent_path();
    auto temp = TempFile::create_in(folder.empty() ? Path(".") : folder);
    if (!temp) return io_fail(temp.error());
    if (auto written = temp->write_all(bytes); !written) return written;
    return temp->persist(target);
}

IoResult<void> replace_file_atomically(const Path& target, std::string_view bytes) {
    return replace_file_atomically(target, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

bool is_temp_file_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size())) {
        bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) return false;
    }
    return true;
}

void remove_leftover_temp_files(const Path& folder, std::string_view prefix) {
    auto entries = kb::fs::list_dir(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.type != FileType::Regular || !is_temp_file_name(entry.name, prefix)) continue;
        // Opened only to read: a leftover may have lost its write permission (its writer set
        // the program's mode on it, then ended before the rename), and it goes all the same.
        Path path = folder / entry.name;
        auto file = kb::fs::open_read_nofollow(path);
        if (!file) continue;
        // Only this user's own files, of which none is still being written: a writer holds an
        // exclusive lock until its file is persisted or discarded, and one that ended holds none.
        auto ours = owned_by_this_user(*file);
        if (!ours || !*ours) continue;
        auto unused = try_lock_shared(*file);
        if (unused && *unused) (void)kb::fs::remove_file(path);
    }
}

IoResult<TempFile> TempFile::create_in(const Path& folder, std::string_view prefix) {
    Path path;
    for (int attempt = 0;; ++attempt) {
        path = folder / (std::string(prefix) + sys::random_alphanumeric(6));
        auto file = kb::fs::create_new(path);
        if (file) {
            // Held until the file is persisted or discarded, so that a sweep for leftovers of
            // interrupted writes passes it by.
            (void)file->try_lock_exclusive();
            return TempFile(std::move(*file), std::move(path));
        }
        if (file.error().kind != IoErrorKind::AlreadyExists || attempt + 1 == kTempNameAttempts)
            return io_fail(with_path(file.error(), path));
    }
}

TempFile::TempFile(TempFile&& other) noexcept : file_(std::move(other.file_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

IoResult<void> TempFile::persist(const Path& target) {
    if (path_.empty()) return io_fail(make_io_error(IoErrorKind::InvalidInput, "the temporary file is gone"));
    if (auto flushed = file_.flush(); !flushed) return flushed;
    if (auto moved = kb::fs::rename_replace(path_, target); !moved) return moved;
    file_.close();
    path_.clear();
    flush_folder_of(target);
    return {};
}

IoResult<void> TempFile::persist_unflushed(const Path& target) {
    if (auto moved = kb::fs::rename_replace(path_, target); !moved) return moved;
    file_.close();
    path_.clear();
    return {};
}

void TempFile::discard() {
    file_.close();
    if (!path_.empty()) {
        (void)kb::fs::remove_file(path_);
        path_.clear();
    }
}

}  // namespace kb::fs
