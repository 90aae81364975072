// Build step: turns config/app.conf.json and the page's files into a C++ source with the
// configuration text, the brotli-compressed assets, the script hashes for the content security
// policy and the window icon's pixels. A configuration it cannot read fails the build.
//
// Usage: kb_embed_context <config file> <output source>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app_config.hpp"
#include "framework/embedded_assets.hpp"

namespace {

namespace fsys = std::filesystem;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "kb_embed_context: " << message << '\n';
    std::exit(1);
}

std::string read_file(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) die("SHA-256 failed");
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

void write_bytes(std::ostream& out, std::string_view name, std::string_view bytes) {
    out << "const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n    ";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    if (bytes.empty()) out << "0";
    out << "\n};\n";
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The window icon as RGBA pixels, rows packed.
std::string icon_pixels(const fsys::path& path, int& width, int& height) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!loaded) die("cannot read the window icon " + path.string() + ": " + (error ? error->message : "unknown error"));
    GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(loaded) ? loaded : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    width = gdk_pixbuf_get_width(pixbuf);
    height = gdk_pixbuf_get_height(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4)
        die("the window icon must be an 8-bit RGBA image");
    std::string pixels;
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y)
        pixels.append(reinterpret_cast<const char*>(data + static_cast<std::ptrdiff_t>(y) * stride),
                      static_cast<std::size_t>(width) * 4);
    if (pixbuf != loaded) g_object_unref(pixbuf);
    g_object_unref(loaded);
    return pixels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: kb_embed_context <config file> <output source>");
    const fsys::path config_file = argv[1];
    const fsys::path output = argv[2];
    const fsys::path config_dir = config_file.parent_path();

    const std::string config_text = read_file(config_file);
    auto config = kb::framework::parse_app_config(config_text);
    if (!config) die(config.error());

    for (const std::string& file : config->bundle_icons)
        if (!fsys::is_regular_file(config_dir / file)) die("the bundle icon " + file + " is missing");
    for (const std::string& file : config->bundle_resources)
        if (!fsys::is_regular_file(config_dir / file)) die("the bundle resource " + file + " is missing");

    const fsys::path dist = fsys::weakly_canonical(config_dir / config->frontend_dist);
    if (!fsys::is_directory(dist)) die("the page folder " + dist.string() + " is missing");
    std::vector<fsys::path> files;
    for (const auto& entry : fsys::recursive_directory_iterator(dist)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && !entry.is_symlink() && !name.starts_with(".")) files.push_back(entry.path());
    }
    std::ranges::sort(files);

    std::ostringstream out;
    out << "// Generated by kb_embed_context from " << config_file.filename().string() << "; do not edit.\n"
        << "#include \"framework/generated_context.hpp\"\n\nnamespace kb::framework::generated {\nnamespace {\n\n";
    write_bytes(out, "kConfig", config_text);

    std::vector<std::string> table;
    std::vector<std::string> script_hashes;
    bool has_window_page = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = read_file(files[i]);
        const std::string served = "/" + fsys::relative(files[i], dist).generic_string();
        const std::string symbol = "kAsset" + std::to_string(i);
        write_bytes(out, symbol, brotli(bytes));
        std::string_view mime = kb::framework::mime_type_for(served);
        table.push_back("{" + cpp_string(served) + ", " + cpp_string(mime) + ", " + symbol + ", " +
                        std::to_string(bytes.size()) + "u}");
        if (mime == "text/javascript") script_hashes.push_back("'sha256-" + sha256_base64(bytes) + "'");
        for (const auto& window : config->windows) has_window_page = has_window_page || served == "/" + window.url;
    }
    if (!has_window_page) die("the window's page is not among the files of " + dist.string());

    int icon_width = 0;
    int icon_height = 0;
    const std::string icon = icon_pixels(config_dir / config->window_icon, icon_width, icon_height);
    write_bytes(out, "kIcon", icon);

    out << "\nconst EmbeddedAsset kAssets[] = {\n";
    for (const std::string& row : table) out << "    " << row << ",\n";
    if (table.empty()) out << "    {}\n";
    out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const std::string& hash : script_hashes) out << "    " << cpp_string(hash) << ",\n";
    if (script_hashes.empty()) out << "    {}\n";
    out << "};\n\n}  // namespace\n\n"
        << "std::string_view config_json() { return {reinterpret_cast<const char*>(kConfig), "
        << config_text.size() << "u}; }\n"
        << "std::span<const EmbeddedAsset> embedded_assets() { return std::span(kAssets, " << table.size()
        << "u); }\n"
        << "std::span<const std::string_view> script_hash_sources() { return std::span(kScriptHashes, "
        << script_hashes.size() << "u); }\n"
        << "WindowIcon window_icon() { return {" << icon_width << "u, " << icon_height << "u, std::span(kIcon, "
        << icon.size() << "u)}; }\n\n}  // namespace kb::framework::generated\n";

    const std::string text = out.str();
    fsys::create_directories(output.parent_path());
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) die("cannot write " + output.string());
    return 0;
}
