#include "model/errors.hpp"

#include "platform/system.hpp"

namespace kb {

namespace {

constexpr const char* kFileInUse = "FILE_IN_USE: Another application is using the file.";
constexpr const char* kDiskFull = "DISK_FULL: Windows reported insufficient disk space.";
constexpr const char* kSecurityBlocked = "WINDOWS_SECURITY_BLOCKED";
constexpr const char* kSecurityRemoved = "WINDOWS_SECURITY_REMOVED";

}  // namespace

// The code table goes by kind, which the io error layer gives the Windows codes and their
// POSIX counterparts: 39 and 112 (ENOSPC, EDQUOT) disk full, 32 and 33 (EBUSY, ETXTBSY) file
// in use, 225 and 226 kinds of their own. An errno that merely shares a Windows number
// (EPIPE is 32) keeps its own text.
std::string describe_io_error(IoError error) {
    if (!error.is_os_error) return io_error_text(error);
    switch (error.kind) {
        case IoErrorKind::DiskFull: return kDiskFull;
        case IoErrorKind::SecurityBlocked: return kSecurityBlocked;
        case IoErrorKind::SecurityRemoved: return kSecurityRemoved;
        case IoErrorKind::FileInUse: return kFileInUse;
        default: return io_error_text(error);
    }
}

// Windows codes 225 and 226 have kinds of their own, never permission denied, so they fall
// through to the code table.
std::string describe_file_action_failure(std::string_view action, IoError error) {
    if (error.kind == IoErrorKind::PermissionDenied) {
        return "ELEVATION_REQUIRED: Windows blocked " + std::string(action) +
               " in this plugin location. Close any app using the plugin and try again.";
    }
    return "Could not " + std::string(action) + ": " + describe_io_error(std::move(error));
}

Result<bool> is_process_elevated() { return sys::is_process_elevated(); }

std::string discard_temp_file_on_io_error(IoError error, fs::TempFile temp_file) {
    std::string text = describe_io_error(std::move(error));
    temp_file.discard();
    return text;
}

std::string io_error_to_text(IoError error) { return io_error_text(error); }

std::string framework_error_to_text(std::string framework_error) { return framework_error; }

std::string describe_restore_zip_error(std::string zip_error) {
    return "Could not read the verified restore ZIP: " + zip_error;
}

std::string zip_error_to_text(std::string zip_error) { return zip_error; }

}  // namespace kb
