// Windows only: the special files of Windows given as files through kestrelbloom-driver. A pipe
// whose server never answers and the names the system keeps for devices in every folder are
// refused before they are opened, so no command waits on one (the POSIX tests use mkfifo).
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/hostile_files_fixture.hpp"
#include "platform/system.hpp"
#include "platform/win32_handle.hpp"
#include "support/driver_session.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
using test::error_of;

// A named pipe that waits for a client it never serves, named `\\.\pipe\kb-test-…<suffix>`.
struct WaitingPipe {
    explicit WaitingPipe(const std::string& suffix)
        : name("\\\\.\\pipe\\kb-test-" + sys::random_hex(8) + suffix),
          server(::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                    nullptr)) {}
    std::string name;
    win32::Handle server;
};

TEST_F(HostileFilesTest, PipesAndDeviceNamesAreRefusedWithoutWaiting) {
    WaitingPipe zip(".zip"), json(".json");
    ASSERT_TRUE(zip.server && json.server) << ::GetLastError();

    test::DriverSession driver;
    const std::string refused = "Could not open archive: the path is not a regular file";
    for (const std::string& path : {zip.name, test::text_of(dir / "COM1.zip"), test::text_of(dir / "nul.zip"),
                                    test::text_of(dir / "AUX .zip")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of(driver.call("inspect_archive", {{"path", path}}, kPatience)), refused);
        EXPECT_EQ(error_of(driver.call("plan_archive", {{"path", path}, {"destinationKey", "vst3"}}, kPatience)), refused);
    }
    for (const std::string& destination : {json.name, test::text_of(dir / "CON.json")}) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(error_of(driver.call("export_support_diagnostics", {{"destination", destination}}, kPatience)),
                  "Support diagnostics can only be saved to a regular file.");
    }
    // The dispatcher is free for the next command.
    EXPECT_EQ(driver.call("greet", {{"name", "Ann"}}, kPatience).contains("ok"), true);
}

}  // namespace
}  // namespace kb

#endif  // _WIN32
