#pragma once
// The safety limits of inspection and extraction. Tests may shrink them for the extraction,
// which would otherwise have to write gigabytes to reach them.
#include <cstdint>

namespace kb::archive {

struct ArchiveLimits {
    std::uint64_t max_entries = 20000;
    std::uint64_t max_expanded_size = 2147483648ull;  // 2 GiB, itself allowed
    std::uint64_t max_compression_ratio = 1000;

    // True when the integer quotient of the declared sizes exceeds the ratio limit; an entry
    // whose compressed size is 0 is never tested.
    bool has_unsafe_ratio(std::uint64_t uncompressed, std::uint64_t compressed) const {
        return compressed != 0 && uncompressed / compressed > max_compression_ratio;
    }
};

}  // namespace kb::archive
