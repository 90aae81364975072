#pragma once
// A small raw ZIP writer for test fixtures that archivers will not make: XZ and Zstandard
// entries, hostile names, lying sizes and CRCs, overlapping entries, data descriptors, ZIP64.
// Also runs the archiver tools (7zz, zip) that make the fixtures they can.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::test {

struct ZipFixtureEntry {
    std::string name;  // bytes as stored
    std::string data;  // the content before compression
    std::uint16_t method = 0;  // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 93 zstd, 95 XZ; others need `compressed`
    std::optional<std::string> compressed;            // written as the entry's data instead of compressing `data`
    std::optional<std::uint64_t> declared_size;       // uncompressed size in the headers instead of data.size()
    std::optional<std::uint64_t> declared_compressed; // compressed size in the headers instead of the real one
    std::optional<std::uint32_t> crc;                 // CRC-32 in the headers instead of the real one
    std::uint16_t flags = 0x0800;                     // UTF-8 names
    std::uint8_t creator_system = 3;                  // Unix
    std::uint32_t external_attributes = 0100644u << 16;
    bool data_descriptor = false;
    std::optional<std::size_t> same_local_header_as;  // the directory record points at an earlier entry's header
    std::string local_name_override;                  // a different name in the local header when not empty
    std::string central_extra;
};

struct ZipFixtureOptions {
    bool zip64 = false;
    std::string comment;
};

// The entry's data compressed with `method` as a ZIP entry stores it.
std::string compress_for_zip(std::uint16_t method, std::string_view data);

std::string make_zip(const std::vector<ZipFixtureEntry>& entries, const ZipFixtureOptions& options = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries,
               const ZipFixtureOptions& options = {});

// A simple entry: stored, or compressed with `method`.
ZipFixtureEntry zip_file(std::string name, std::string data, std::uint16_t method = 0);
ZipFixtureEntry zip_dir(std::string name);
ZipFixtureEntry zip_symlink(std::string name, std::string target);

// Runs a shell command in `folder`; throws with its output when it fails.
void run_tool(const std::filesystem::path& folder, const std::string& command);

// Some hundred KiB of text that compresses but not too well, the same on every call.
std::string sample_content(std::size_t size = 300 * 1024);

}  // namespace kb::test
