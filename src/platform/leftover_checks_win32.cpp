#include "platform/leftover_checks.hpp"

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/win32_handle.hpp"
#include "platform/win32_text.hpp"

namespace kb::fs {

namespace {

// The SID of this process's token of the given class (TokenUser or TokenOwner), as text.
IoResult<std::string> token_sid(TOKEN_INFORMATION_CLASS which) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return io_fail(win32::last_io_error());
    win32::Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), which, nullptr, 0, &size);
    if (size == 0) return io_fail(win32::last_io_error());
    std::vector<std::byte> buffer(size);
    if (!::GetTokenInformation(token.get(), which, buffer.data(), size, &size)) return io_fail(win32::last_io_error());
    PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return io_fail(win32::last_io_error());
    std::string result = win32::lossy_utf8_from_wide(text);
    ::LocalFree(text);
    return result;
}

}  // namespace

IoResult<bool> owned_by_this_user(const File& file) {
    auto owner = owner_of(file);
    if (!owner) return io_fail(owner.error());
    for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
        auto ours = token_sid(which);
        if (!ours) return io_fail(ours.error());
        if (owner->sid == *ours) return true;
    }
    return false;
}

IoResult<bool> try_lock_shared(File& file) {
    if (auto fault = detail::injected_fault(FileOp::Lock, file.path())) return io_fail(*fault);
    // The byte far past any file's end that File::try_lock_exclusive locks: a shared lock on it
    // conflicts with the writer's exclusive one and leaves the file's bytes alone.
    constexpr DWORD kLockByteHigh = 1u << 30;
    OVERLAPPED at{};
    at.OffsetHigh = kLockByteHigh;
    if (::LockFileEx(file.native_handle(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return io_fail(win32::io_error_from_code(code));
}

}  // namespace kb::fs
