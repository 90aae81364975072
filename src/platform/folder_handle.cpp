// The calls on open folders that are made of the others, the same on every system.
#include "platform/folder_handle.hpp"
#include "platform/system.hpp"

namespace kb::fs {

namespace {

constexpr int kTemporaryNameAttempts = 16;

}  // namespace

IoResult<std::pair<File, std::string>> create_temporary_at(const Folder& parent) {
    for (int attempt = 1;; ++attempt) {
        std::string name = ".tmp" + sys::random_alphanumeric(6);
        auto file = create_new_at(parent, name);
        if (file) return std::pair<File, std::string>(std::move(*file), std::move(name));
        if (file.error().kind != IoErrorKind::AlreadyExists || attempt == kTemporaryNameAttempts)
            return io_fail(file.error());
    }
}

}  // namespace kb::fs
