#include <stdexcept>

#include "support/driver_session.hpp"

// A second, unprivileged user is a POSIX test's setup (setpriv as root); the tests that need it
// ask running_as_root() first and skip here.
namespace kb::test {

DriverRun run_unprivileged_driver(const std::vector<nlohmann::json>&, const std::vector<std::string>&) {
    throw std::runtime_error("no second user to run the driver as on this system");
}

bool running_as_root() { return false; }

void give_to_unprivileged_user(const std::filesystem::path&) {
    throw std::runtime_error("no second user to give files to on this system");
}

}  // namespace kb::test
