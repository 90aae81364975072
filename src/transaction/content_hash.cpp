#include "transaction/content_hash.hpp"

#include <array>

#include "model/errors.hpp"

namespace kb {

Result<FileDigest> hash_file_sha256(const fs::Path& path) {
    Sha256 hasher;
    std::array<std::byte, 65536> buffer;
    auto size = hash_file_into(path, hasher, buffer);
    if (!size) return fail(describe_io_error(size.error()));
    return FileDigest{*size, hasher.finish()};
}

Result<bool> files_have_same_content(const fs::Path& a, const fs::Path& b) {
    auto first = hash_file_sha256(a);
    if (!first) return fail(first.error());
    auto second = hash_file_sha256(b);
    if (!second) return fail(second.error());
    return first->size == second->size && first->sha256 == second->sha256;
}

IoResult<void> copy_file_to_new_synced(const fs::Path& source, const fs::Path& destination) {
    auto input = fs::open_read(source);
    if (!input) return io_fail(input.error());
    auto output = fs::create_new(destination);
    if (!output) return io_fail(output.error());

    auto copied = [&]() -> IoResult<void> {
        std::array<std::byte, 8192> buffer;
        for (;;) {
            auto n = input->read(buffer);
            if (!n) return io_fail(n.error());
            if (*n == 0) break;
            if (auto written = output->write_all(std::span(buffer.data(), *n)); !written) return written;
        }
        return output->flush();
    }();
    if (!copied) {
        // The create-new above proves this run made the file; a truncated plug-in binary must not stay.
        output->close();
        (void)fs::remove_file(destination);
        return copied;
    }
    return {};
}

}  // namespace kb
