// The system's own folders are told apart from plug-in folders by their canonical paths alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_folders.hpp"

namespace kb {
namespace {

TEST(SystemFolders, TheRootTheSystemTreesAndTheTopsOfVarAndRun) {
    struct Case {
        std::string path;
        bool system;
    };
    // Whole names are compared from the root down: "/etcetera" is not "/etc", and "/home/etc" does
    // not count either. "/var" and "/run" are system folders themselves, but the homes and mounted
    // disks below them are not. The paths are judged as text, so they need not exist on the
    // machine that runs the test.
    const std::vector<Case> cases{
        {"/", true},
        {"/etc", true},
        {"/etc/ssl/certs", true},
        {"/usr", true},
        {"/usr/lib/vst3", true},
        {"/bin", true},
        {"/sbin", true},
        {"/lib", true},
        {"/lib32", true},
        {"/lib64/x", true},
        {"/libx32", true},
        {"/boot", true},
        {"/dev/shm", true},
        {"/proc", true},
        {"/sys/kernel", true},
        {"/var", true},
        {"/run", true},
        {"/var/home/ann/VST3", false},
        {"/run/media/ann/Disk/VST3", false},
        {"/home/ann/VST3", false},
        {"/etcetera", false},
        {"/opt/VST3", false},
        {"/tmp", false},
        {"/home/etc", false},
        {"/home/ann/lib", false},
    };
    for (const auto& c : cases) EXPECT_EQ(system_folders::is_operating_system_folder(c.path), c.system) << c.path;
}

}  // namespace
}  // namespace kb
