// Process checks against a child started by the system: a process that has ended is not running
// even while a handle keeps its process object, and so its id, alive.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/system.hpp"
#include "platform/win32_handle.hpp"

namespace kb {
namespace {

TEST(Processes, RunningAndEndedProcesses) {
    EXPECT_EQ(sys::current_process_id(), static_cast<std::uint32_t>(::GetCurrentProcessId()));
    EXPECT_TRUE(sys::process_is_running(sys::current_process_id()));
    EXPECT_FALSE(sys::process_is_running(0));

    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring line = L"\"" + std::wstring(system, length) + L"\\cmd.exe\" /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &started))
        << ::GetLastError();
    win32::Handle process(started.hProcess);
    win32::Handle thread(started.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(sys::process_is_running(started.dwProcessId));
}

}  // namespace
}  // namespace kb
