/*
 * Turns errno values and Windows codes into IoError values with a common kind, and turns those
 * into text. Each number space has its own table, because the same number means different things
 * in each: 5 is access denied in Windows but EIO in Linux errno. The make functions fill in kind,
 * code and message together, and io_error_text later relies on is_os_error to decide whether the
 * code is shown. The Windows tables use plain numbers, so they also build where the Windows
 * headers do not exist.
 */
#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace kb {

namespace {

// Codes not listed become Other, so a caller that branches on the kind needs no errno values of
// its own.
IoErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return IoErrorKind::NotFound;
        // EROFS stays Other: no administrator can write to a read-only volume.
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case ENOSPC:
#ifdef EDQUOT
        // EDQUOT is not defined on every platform, hence the guard; a used-up quota counts as a
        // full disk, like 1295 in the Windows table.
        case EDQUOT:
#endif
            return IoErrorKind::DiskFull;
        case EBUSY:
        // ETXTBSY is given for writing to a program that is being run, so it counts as in use.
        case ETXTBSY:
            return IoErrorKind::FileInUse;
        case EINVAL:
        case ENAMETOOLONG:
            return IoErrorKind::InvalidInput;
        case EINTR:
            return IoErrorKind::Interrupted;
        default:
            return IoErrorKind::Other;
    }
}

// Windows codes the fault seam may inject or the Win32 layer meets, and the kind each has.
IoErrorKind kind_of_windows_code(int code) {
    switch (code) {
        case 2:
        case 3:
        case 15:   // no such drive
        case 53:   // no such network path
        case 67:   // no such network share
        case 267:  // not a folder, as ENOTDIR
            return IoErrorKind::NotFound;
        case 5:
        case 1314:  // a privilege not held
        case 10013:
            return IoErrorKind::PermissionDenied;
        case 32:
        case 33:
            return IoErrorKind::FileInUse;
        case 39:
        case 112:
        case 1295:  // quota exceeded
            return IoErrorKind::DiskFull;
        case 87:   // invalid parameter
        case 123:  // invalid name
        case 206:  // name too long
            return IoErrorKind::InvalidInput;
        case 995:  // operation aborted
            return IoErrorKind::Interrupted;
        case 80:
        case 183:
            return IoErrorKind::AlreadyExists;
        case 225:
            return IoErrorKind::SecurityBlocked;
        case 226:
            return IoErrorKind::SecurityRemoved;
        default:
            return IoErrorKind::Other;
    }
}

// The system messages of those codes, as FormatMessageW gives them in English.
const char* windows_message(int code) {
    // Covers fewer codes than the kind table: 87 is InvalidInput there but reads "Unknown error."
    // here. A caller that has the real system text can pass it to make_windows_io_error.
    switch (code) {
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        case 33: return "The process cannot access the file because another process has locked a portion of the file.";
        case 39: return "The disk is full.";
        case 80: return "The file exists.";
        case 112: return "There is not enough space on the disk.";
        case 183: return "Cannot create a file when that file already exists.";
        case 225:
            return "Operation did not complete successfully because the file contains a virus or potentially unwanted "
                   "software.";
        case 226:
            return "This file contains a virus or potentially unwanted software and cannot be opened. Due to the nature "
                   "of this virus or potentially unwanted software, the file has been removed from this location.";
        case 10013: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
        default: return "Unknown error.";
    }
}

}  // namespace

IoError io_error_from_errno(int err) {
    char buffer[256];
#ifdef _WIN32
    const char* text = ::strerror_s(buffer, sizeof buffer, err) == 0 ? buffer : "Unknown error";
#else
    // The GNU form returns the text and may leave the buffer untouched, so the returned pointer
    // must be used, not the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
#endif
    // The message member is a std::string, so the text is copied before the local buffer goes
    // away.
    return IoError{kind_of_errno(err), true, err, text};
}

IoError make_io_error(IoErrorKind kind, std::string message) {
    // With is_os_error false the code 0 is never printed.
    return IoError{kind, false, 0, std::move(message)};
}

IoError make_windows_io_error(int windows_code, std::string system_message) {
    // A message given by the caller wins; the table only fills in an empty one.
    if (system_message.empty()) system_message = windows_message(windows_code);
    return IoError{kind_of_windows_code(windows_code), true, windows_code, std::move(system_message)};
}

const char* io_error_kind_description(IoErrorKind kind) {
    // Without a default label, compilers can warn when a new kind has no description here.
    switch (kind) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::DiskFull: return "no storage space";
        case IoErrorKind::FileInUse: return "resource busy";
        case IoErrorKind::SecurityBlocked: return "blocked by security software";
        case IoErrorKind::SecurityRemoved: return "removed by security software";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Other: return "other error";
    }
    // Reached only by a value outside the listed kinds.
    return "other error";
}

std::string io_error_text(const IoError& error) {
    // Code 5 without a message of its own gives "Access is denied. (os error 5)".
    if (error.is_os_error) return error.message + " (os error " + std::to_string(error.os_code) + ")";
    if (!error.message.empty()) return error.message;
    // Last resort for a program error without a message: DiskFull alone gives "no storage space".
    return io_error_kind_description(error.kind);
}

}  // namespace kb
