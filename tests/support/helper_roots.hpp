#pragma once
// Names a folder as one of the elevated helper's protected roots for the life of the object,
// through a file of its own in the setting folder the test build fixes. The folder and file are
// made as the elevated helper requires them: this process's own, writable by nobody else. On
// Windows the roots are the known folders and nothing is written.
#include <filesystem>

namespace kb::test {

class ScopedHelperRoot {
public:
    explicit ScopedHelperRoot(const std::filesystem::path& root);
    ~ScopedHelperRoot();
    ScopedHelperRoot(const ScopedHelperRoot&) = delete;
    ScopedHelperRoot& operator=(const ScopedHelperRoot&) = delete;

    // The setting folder's file this object wrote.
    const std::filesystem::path& setting() const { return setting_; }

private:
    std::filesystem::path setting_;
};

}  // namespace kb::test
