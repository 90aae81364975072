#pragma once
// A key of the current user's registry left empty for a test. On POSIX the registry lives in the
// user's configuration folder, which the test's user folders (temp_dir.hpp) already make fresh;
// on Windows it is the system's, shared by every program of the user: the key is removed for the
// life of the object, and removed again afterwards (the program writes what it needs anew).
#include <string>

namespace kb::test {

class ScopedEmptyRegistryKey {
public:
    explicit ScopedEmptyRegistryKey(std::string key);
    ~ScopedEmptyRegistryKey();
    ScopedEmptyRegistryKey(const ScopedEmptyRegistryKey&) = delete;
    ScopedEmptyRegistryKey& operator=(const ScopedEmptyRegistryKey&) = delete;

private:
    std::string key_;
};

}  // namespace kb::test
