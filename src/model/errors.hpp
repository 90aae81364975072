#pragma once
// The error sentences of file failures, the adapters that turn other errors into text, and
// the elevation test. Each function consumes the error it describes and cannot fail.
// json_error_to_text lives with the JSON reader of the record files.
//
// The web user interface tests the codes that open some sentences (FILE_IN_USE, DISK_FULL,
// ELEVATION_REQUIRED, and the bare WINDOWS_SECURITY_BLOCKED / WINDOWS_SECURITY_REMOVED), and
// in other texts the words "os error" followed by a code; so the texts here are exact.
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace kb {

// The user-facing text of an io error: the sentence of its code when it has one (disk full,
// the two Windows security codes, file in use), else its own text.
std::string describe_io_error(IoError error);

// A failed step in a plug-in folder. `action` is a short lower-case verb phrase without a
// final stop ("install the plugin"); it goes into the sentence unchanged.
std::string describe_file_action_failure(std::string_view action, IoError error);

// Whether this process runs elevated; asked afresh at every call.
Result<bool> is_process_elevated();

// A temporary file that could not be written or moved into place: the describe_io_error text
// of the error; the temporary file is closed and deleted (a failed deletion is ignored).
std::string discard_temp_file_on_io_error(IoError error, fs::TempFile temp_file);

// The own text of an io error ("{} (os error {})" for an operating-system error), without the
// sentences of describe_io_error.
std::string io_error_to_text(IoError error);

// The desktop framework's own text of its error (for instance "unknown path" when the
// app-data folder cannot be resolved); the framework stand-in reports errors as that text.
std::string framework_error_to_text(std::string framework_error);

// The ZIP reader reports its errors as their text ("invalid Zip archive: {}" and the like).
std::string describe_restore_zip_error(std::string zip_error);
std::string zip_error_to_text(std::string zip_error);

}  // namespace kb
