#pragma once
// The ZIP reader: the archive's directory and streaming decoders for its entries.
//
// The central directory is the source of truth; each local header is read once and checked
// against it. Entries whose data would overlap another entry or the directory are refused,
// so no byte of the file can be expanded twice. Entry content streams through fixed buffers
// and never yields more bytes than the directory declares. Encrypted entries are never
// decoded: the reader is never given a password.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace kb::archive {

enum class ZipErrorKind { Io, InvalidArchive, UnsupportedArchive, FileNotFound, InvalidPassword };

struct ZipError {
    ZipErrorKind kind = ZipErrorKind::InvalidArchive;
    std::string detail;  // the reader's own detail (InvalidArchive, UnsupportedArchive)
    IoError io;          // the failure of the file (Io)
};

template <class T>
using ZipResult = std::expected<T, ZipError>;

// The reader's sentence: "i/o error: {}", "invalid Zip archive: {}", "unsupported Zip
// archive: {}", "specified file not found in archive" or "The password provided is incorrect".
std::string zip_error_text(const ZipError& error);

// Compression methods the reader decodes.
inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
inline constexpr std::uint16_t kZipDeflate64 = 9;
inline constexpr std::uint16_t kZipBzip2 = 12;
inline constexpr std::uint16_t kZipLzma = 14;
inline constexpr std::uint16_t kZipZstd = 93;
inline constexpr std::uint16_t kZipXz = 95;
inline constexpr std::uint16_t kZipAes = 99;  // marks AES encryption; the real method is in its extra field

inline constexpr std::uint8_t kZipSystemUnix = 3;

struct ZipEntry {
    // The name as text: UTF-8 names byte for byte (a NUL stays), others decoded as code page 437.
    std::string name;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint8_t creator_system = 0;  // upper byte of "version made by"
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
    std::uint64_t data_offset = 0;       // first byte of the entry's data, after its local header
    std::optional<std::string> fault;    // why the local header is unusable; the entry then cannot be opened

    bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    bool is_encrypted() const;
    // The Unix mode (upper 16 bits of the external attributes) of an entry made on Unix.
    std::optional<std::uint32_t> unix_mode() const;
    bool is_symlink() const;
};

// The end-of-central-directory record (ZIP64 fields taken where present).
struct ZipEnd {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t end_offset = 0;  // where the end records begin; nothing of an entry may lie beyond
    std::uint64_t file_size = 0;
};

class ZipEntryReader;

class ZipArchive {
public:
    ZipArchive(fs::File file, std::vector<ZipEntry> entries) : file_(std::move(file)), entries_(std::move(entries)) {}

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Opens an entry for reading without decompressing anything. Fails for an encrypted
    // entry, an unsupported method or an unusable local header. The archive must stay where
    // it is while the reader is in use.
    ZipResult<ZipEntryReader> open_entry(std::size_t index);

private:
    fs::File file_;
    std::vector<ZipEntry> entries_;
};

// Finds and reads the end records. Callers can test the entry count before the directory is read.
ZipResult<ZipEnd> read_zip_end(fs::File& file);

// Reads the central directory and every local header that `end` describes.
ZipResult<ZipArchive> read_zip_directory(fs::File file, const ZipEnd& end);

ZipResult<ZipArchive> open_zip_archive(fs::File file);

// Streams the decompressed content of one entry.
class ZipEntryReader {
public:
    struct State;
    explicit ZipEntryReader(std::unique_ptr<State> state);
    ~ZipEntryReader();
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;

    // Reads up to buffer.size() bytes; 0 at the end, once the size and the CRC-32 have been
    // checked. A read of the archive fails with its own error; damaged data, a wrong CRC-32
    // or more or fewer bytes than declared fail with an InvalidData error.
    IoResult<std::size_t> read(std::span<std::byte> buffer);

private:
    std::unique_ptr<State> state_;
};

}  // namespace kb::archive
