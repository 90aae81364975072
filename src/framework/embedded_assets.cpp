/*
 * Looks up the page's compiled-in files, unpacks them with brotli and maps file names to media
 * types. The lookup returns a pointer into the caller's table, and `asset_bytes` decompresses anew
 * on each call.
 */
#include "framework/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kb::framework {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    // The match is exact and case-sensitive, so a path with a query string finds nothing.
    auto it = std::ranges::find(assets, path, &EmbeddedAsset::path);
    return it == assets.end() ? nullptr : &*it;
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(
        asset.brotli.size(), asset.brotli.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // `decoded` goes in as the buffer's capacity and comes back as the bytes written; a result
    // shorter than the recorded size is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return fail("The embedded file " + std::string(asset.path) + " is damaged.");
    return out;
}

std::string_view mime_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // Suffixes are compared case-sensitively: "logo.png" gives image/png, "LOGO.PNG" the generic
    // type.
    for (const auto& [extension, type] : kTypes) {
        if (file_name.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

}  // namespace kb::framework
