#pragma once
// The operating system's own folders, which no plug-in folder may be, whatever the environment
// says: the environment names the Windows and program-files folders, but nothing names these.
#include <filesystem>

namespace kb::system_folders {

// Whether a canonical folder is the root folder, one of the system's trees (/etc, /bin, /sbin,
// /lib*, /boot, /dev, /proc, /sys, /usr) or a folder below one, or exactly /var or /run (below
// which users' homes and removable drives live on some systems). On Windows: a drive or share
// root, the Windows folder (as the system names it, and as WINDIR and SystemRoot do) and what is
// below it, the system's own folders at a drive's root, and exactly the program-files and
// common-files folders, ProgramData and the folder of users' profiles.
bool is_operating_system_folder(const std::filesystem::path& canonical);

}  // namespace kb::system_folders
