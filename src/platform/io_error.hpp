#pragma once
// The failure of a file-system or operating-system call.
//
// An operating-system error carries the native code (errno here, or a Windows code that the
// file layer's fault seam injects for conditions POSIX cannot produce). Its own text is
// "{system message} (os error {code})". An error made by the program carries a kind and
// usually a message of its own.
#include <cstdint>
#include <expected>
#include <string>

namespace kb {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    DiskFull,
    FileInUse,
    SecurityBlocked,  // Windows code 225: the file holds a virus or unwanted software
    SecurityRemoved,  // Windows code 226: the file was removed by Windows security
    InvalidData,
    InvalidInput,
    Interrupted,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    bool is_os_error = false;
    int os_code = 0;
    std::string message;  // system message for an os error, else the program's own (may be empty)
};

template <class T>
using IoResult = std::expected<T, IoError>;

// One place turns errno into an IoError.
IoError io_error_from_errno(int err);

// An error made by the program, with a kind and its own message.
IoError make_io_error(IoErrorKind kind, std::string message = {});

// An operating-system error with a Windows code, for the fault seam. Without a message it
// carries the system's English message for the code (2, 3, 5, 32, 33, 39, 80, 112, 183, 225,
// 226, 10013). Kinds: 5 and 10013 permission denied, 32 and 33 file in use, 39 and 112 disk
// full, 225 and 226 their own security kinds, 2 and 3 not found, 80 and 183 already exists; the
// Win32 layer's own calls also meet 15, 53, 67 and 267 (not found), 1314 (permission denied),
// 1295 (disk full), 87, 123 and 206 (invalid input) and 995 (interrupted).
IoError make_windows_io_error(int windows_code, std::string system_message = {});

// "{message} (os error {code})" for an os error; else the message, or the kind's short
// lower-case description when there is none.
std::string io_error_text(const IoError& error);

const char* io_error_kind_description(IoErrorKind kind);

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected<IoError>(std::move(error)); }

}  // namespace kb
