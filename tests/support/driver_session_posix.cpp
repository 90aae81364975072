/*
 * Runs the driver without root's rights, by starting it through setpriv. A test asks
 * running_as_root() first, then hands its folders over with give_to_unprivileged_user, then runs
 * the driver.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/driver_session.hpp"

namespace kb::test {

namespace {

constexpr unsigned kUnprivilegedId = 65534;  // nobody, nogroup

}  // namespace

DriverRun run_unprivileged_driver(const std::vector<nlohmann::json>& requests,
                                  const std::vector<std::string>& environment) {
    std::string input;
    for (const auto& request : requests) input += request.dump() + "\n";
    const std::string id = std::to_string(kUnprivilegedId);
    // Clearing the supplementary groups matters, since root's groups could still open a folder
    // meant to refuse; "--" ends setpriv's own options.
    return read_driver_output(run_process(
        "/usr/bin/setpriv",
        {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", built_program("kestrelbloom-driver").string()},
        input, environment));
}

bool running_as_root() { return ::geteuid() == 0; }

void give_to_unprivileged_user(const std::filesystem::path& root) {
    // lchown changes a symbolic link itself, so a link in the tree does not hand over its target.
    if (::lchown(root.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
    }
    // The temporary folders above are private to root: let others pass through them.
    for (auto folder = root.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat st {};
        // Only passage is added: 0700 becomes 0711, which can be entered but not listed.
        if (::stat(folder.c_str(), &st) == 0) ::chmod(folder.c_str(), (st.st_mode & 07777) | 0111);
    }
}

}  // namespace kb::test
