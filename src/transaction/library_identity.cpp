/*
 * Keeps one identity text in a file and gives the same text back on later calls. Loading reads and
 * checks the file, and turns to the caller's candidate only when the file is missing; a damaged
 * file is an error and never a reason to start anew. Loading and erasing hold the same
 * process-wide guard from start to end, so a read and the store that follows it cannot mix with
 * another thread's erase.
 */
#include "transaction/library_identity.hpp"

#include <exception>
#include <mutex>
#include <string_view>

#include "platform/fs.hpp"
#include "transaction/white_space.hpp"

namespace kb {

namespace {

constexpr const char* kIdentityFileName = "connected-library-id.txt";

// The process-wide identity mutex. A holder that leaves by an exception marks it broken for
// good, because the file it was writing may be half made.
struct IdentityMutex {
    std::mutex mutex;
    // Read and written only while `mutex` is held.
    bool broken = false;
};

IdentityMutex& identity_mutex() {
    static IdentityMutex instance;
    return instance;
}

// Holds the mutex for its scope and notices an exception leaving that scope. The count of
// exceptions in flight is taken at the start and compared at the end, so a guard made during
// unwinding, with 1 before and 1 after, does not count as broken. The destructor body runs before
// `lock_` is destroyed, so the flag is set under the mutex.
class IdentityGuard {
public:
    IdentityGuard() : lock_(identity_mutex().mutex), exceptions_(std::uncaught_exceptions()) {}
    ~IdentityGuard() {
        if (std::uncaught_exceptions() > exceptions_) identity_mutex().broken = true;
    }
    bool broken() const { return identity_mutex().broken; }

private:
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

// Accepts 16 to 80 ASCII letters, digits and hyphens; a UUID in its usual 36-character form
// passes.
bool is_valid_identity(std::string_view text) {
    if (text.size() < 16 || text.size() > 80) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Expects the caller to hold the guard. The candidate is checked before anything is created, so a
// bad one leaves no trace on disk.
Result<std::string> store_new_identity(const fs::Path& app_data, const std::string& candidate) {
    if (!is_valid_identity(candidate)) return fail("Invalid anonymous library identity.");
    if (auto made = fs::create_private_dirs(app_data); !made) return fail(io_error_text(made.error()));
    fs::Path path = app_data / kIdentityFileName;
    auto file = fs::create_new(path);
    if (!file) return fail(io_error_text(file.error()));
    auto written = file->write_all(candidate);
    // A failed flush is treated like a failed write: the file is removed and this error reported,
    // whatever the removal gives.
    if (written) written = file->flush();
    if (!written) {
        // Leave no half-written identity that a later call would refuse as invalid.
        file->close();
        (void)fs::remove_file(path);
        return fail(io_error_text(written.error()));
    }
    return candidate;
}

}  // namespace

Result<std::string> load_library_identity(const std::filesystem::path& app_data, const std::string& candidate) {
    IdentityGuard guard;
    if (guard.broken()) return fail("Library identity is busy.");

    auto stored = fs::read_to_string(app_data / kIdentityFileName);
    if (!stored) {
        // Other failures, such as denied access, may hide an existing identity, so they must not
        // lead to a new one.
        if (stored.error().kind == IoErrorKind::NotFound) return store_new_identity(app_data, candidate);
        return fail(io_error_text(stored.error()));
    }
    if (!fs::is_valid_utf8(*stored))
        return fail(io_error_text(make_io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    // Trimming precedes the length check, so a line break after the text does no harm. The view
    // points into `stored`, hence the copy on return.
    std::string_view trimmed = trim_white_space(*stored);
    if (!is_valid_identity(trimmed))
        return fail("The saved library identity is invalid; refusing to create a duplicate library.");
    return std::string(trimmed);
}

Status erase_library_identity(const std::filesystem::path& app_data) {
    IdentityGuard guard;
    if (guard.broken()) return fail("Library identity is busy.");
    auto removed = fs::remove_file(app_data / kIdentityFileName);
    if (!removed && removed.error().kind != IoErrorKind::NotFound) return fail(io_error_text(removed.error()));
    return {};
}

}  // namespace kb
