#pragma once
// The page's files, compiled into the program at build time and stored compressed with brotli.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kb::framework {

struct EmbeddedAsset {
    std::string_view path;       // as served: "/index.html", "/assets/index.js"
    std::string_view mime_type;
    std::span<const unsigned char> brotli;
    std::uint64_t size = 0;      // of the decompressed bytes
};

// The asset served for a request path; "/" stands for "/index.html". None when absent.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The decompressed bytes of an asset.
Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// The media type a file name's extension stands for.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace kb::framework
