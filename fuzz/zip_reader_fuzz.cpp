// Fuzzes the ZIP reader: the end records, the directory with its local headers, the safe path
// rule on every name, and the decoding of entry data through every method.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/archive_paths.hpp"
#include "archive/zip_reader.hpp"

namespace {

// Entries above this size are read only in part, so one input cannot run for minutes.
constexpr std::uint64_t kFullReadLimit = 4u << 20;
constexpr std::uint64_t kPartialRead = 1u << 20;
constexpr std::size_t kMaxEntries = 256;

kb::fs::File memory_file(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    return kb::fs::File(fd, "/memfd/zip-fuzz.zip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kb::archive;
    kb::fs::File file = memory_file(data, size);
    auto end = read_zip_end(file);
    if (!end) {
        (void)zip_error_text(end.error());
        return 0;
    }
    if (end->entry_count > 20000) return 0;
    auto archive = read_zip_directory(std::move(file), *end);
    if (!archive) {
        (void)zip_error_text(archive.error());
        return 0;
    }
    std::vector<std::byte> buffer(65536);
    std::size_t count = std::min(archive->entries().size(), kMaxEntries);
    for (std::size_t i = 0; i < count; ++i) {
        const ZipEntry& entry = archive->entries()[i];
        auto safe = safe_zip_entry_path(entry);
        (void)archive_path_key(entry.name);
        if (safe) (void)vst3_bundle_module_root(*safe);
        auto reader = archive->open_entry(i);
        if (!reader) continue;
        std::uint64_t budget = entry.uncompressed_size <= kFullReadLimit ? UINT64_MAX : kPartialRead;
        std::uint64_t total = 0;
        while (total < budget) {
            auto n = reader->read(buffer);
            if (!n || *n == 0) break;
            total += *n;
            if (total > entry.uncompressed_size) std::abort();  // never more than declared
        }
    }
    return 0;
}
