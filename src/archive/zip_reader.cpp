/*
 * Reads a ZIP archive from its end towards its data. read_zip_end finds the end record and the
 * bounds of the directory, read_zip_directory builds the entries from it, compares them with their
 * local headers and refuses overlaps, and open_entry hands out a reader for one entry. The reader
 * feeds compressed bytes to a ZipDecoder and checks size and CRC-32 when the stream ends. Damage
 * in a local header stays with its entry until that entry is opened, while damage in the directory
 * or an overlap fails the whole archive. Readers use the archive's own file object, so the archive
 * must outlive them.
 */
#include "archive/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "archive/zip_decoder.hpp"

namespace kb::archive {

namespace {

// The signatures are compared with le32 results, so the lowest byte comes first in the file:
// 0x04034b50 is stored as 50 4B 03 04.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// The sizes cover the fixed part of each record. Names, extra fields and comments follow it, with
// lengths given inside the record.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kBufferSize = 65536;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;

// Each helper fills just the member that zip_error_text reads for its kind: the detail for the
// first two, the I/O error for the third.
ZipError invalid(std::string detail) { return ZipError{ZipErrorKind::InvalidArchive, std::move(detail), {}}; }
ZipError unsupported(std::string detail) { return ZipError{ZipErrorKind::UnsupportedArchive, std::move(detail), {}}; }
ZipError io(IoError error) { return ZipError{ZipErrorKind::Io, {}, std::move(error)}; }

// Numbers are put together byte by byte, so neither the host's byte order nor the alignment of the
// pointer matters: bytes 34 12 give 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Widened before the shift, because a plain byte promotes to int and a shift by 24 could reach
    // the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// Reads ranges of the file through one buffer, so that neighbouring small reads (directory
// records, local headers of small entries) cost one system call between them.
class WindowReader {
public:
    WindowReader(fs::File& file, std::uint64_t file_size) : file_(file), file_size_(file_size), buffer_(kBufferSize) {}

    // Returns n bytes at the offset. The pointer holds only until the next call, which may refill
    // or resize the buffer, so callers copy what they still need. A range outside the file gives
    // InvalidArchive and a failed read gives Io; read_local_header relies on that difference.
    ZipResult<const std::uint8_t*> at(std::uint64_t offset, std::size_t n) {
        // Written without a sum that could wrap: an offset near 2^64 from a hostile header must
        // not pass as inside the window.
        if (offset >= start_ && offset - start_ <= length_ && n <= length_ - (offset - start_))
            return buffer_.data() + (offset - start_);
        if (offset > file_size_ || n > file_size_ - offset) return std::unexpected(invalid("unexpected end of file"));
        // Reads ahead to a full buffer where the file allows it: 46 bytes asked for with 1,000
        // left in the file read 1,000. A name plus extra field can reach 131,070 bytes, which is
        // why the buffer may have to grow.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kBufferSize), file_size_ - offset));
        if (buffer_.size() < want) buffer_.resize(want);
        std::size_t got = 0;
        // A single read may return fewer bytes than asked for, so it repeats until the window is
        // full or a read returns nothing.
        while (got < want) {
            auto r = file_.read_at(offset + got, std::as_writable_bytes(std::span(buffer_.data() + got, want - got)));
            if (!r) return std::unexpected(io(r.error()));
            if (*r == 0) break;
            got += *r;
        }
        start_ = offset;
        length_ = got;
        // A short window is fine as long as it covers the request; this catches a file that ended
        // earlier than its recorded size.
        if (got < n) return std::unexpected(invalid("unexpected end of file"));
        return buffer_.data();
    }

private:
    fs::File& file_;
    std::uint64_t file_size_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
};

// Indexed by the byte minus 0x80, as bytes below that are taken as ASCII. Every value is below
// 0x10000, which append_utf8 depends on.
constexpr std::array<std::uint16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes at most three bytes, so cp must be below 0x10000. For 0x00C7 the two-byte branch gives
// 0xC0 | 3 and 0x80 | 7, that is C3 87.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_cp437(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? b : kCp437[b - 0x80]);
    }
    return out;
}

// UTF-8 text with each byte of an invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view raw) {
    if (fs::is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte gives the length, and 0 stands for a byte that cannot start a sequence.
        // The validity test on the whole slice then also refuses wrong continuation bytes. With E2
        // 82 at the end of the text, E2 wants three bytes that are not there and 82 cannot lead,
        // so each becomes its own U+FFFD.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len > 0 && i + len <= raw.size() && fs::is_valid_utf8(raw.substr(i, len))) {
            out.append(raw.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Calls `visit(id, data)` for each extra field in order until it returns true; a field that
// runs past the end of `extra` ends the walk.
template <class Visit>
void visit_extra_fields(std::string_view extra, Visit visit) {
    std::size_t pos = 0;
    // Each field has a four-byte head of id and size. The position moves by at least 4, so fields
    // of size zero cannot stall the walk, and a tail shorter than a head is ignored.
    while (pos + 4 <= extra.size()) {
        auto* p = reinterpret_cast<const std::uint8_t*>(extra.data() + pos);
        std::uint16_t id = le16(p);
        std::uint16_t size = le16(p + 2);
        if (pos + 4 + size > extra.size()) return;
        if (visit(id, extra.substr(pos + 4, size))) return;
        pos += 4 + size;
    }
}

// Names flagged as UTF-8 are kept byte for byte. Unflagged names take the Unicode path
// field when its CRC matches the stored name, else stay as they are when they already are
// valid UTF-8 (as tools on Unix write them), else are read as code page 437.
std::string decode_name(std::string_view raw, std::uint16_t flags, std::string_view extra) {
    if (flags & kFlagUtf8) return utf8_lossy(raw);
    std::optional<std::string_view> unicode_name;
    visit_extra_fields(extra, [&](std::uint16_t id, std::string_view data) {
        auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
        // The field holds a version byte, the CRC-32 of the stored name and then the Unicode name,
        // hence at least 5 bytes. The CRC shows whether the field still belongs to this name: a
        // tool that renames the entry but leaves the field behind causes a mismatch, and the walk
        // goes on.
        if (id != kExtraUnicodePath || data.size() < 5 || p[0] != 1) return false;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
        std::string_view name = data.substr(5);
        if (le32(p + 1) != crc || !fs::is_valid_utf8(name)) return false;
        unicode_name = name;
        return true;
    });
    if (unicode_name) return std::string(*unicode_name);
    if (fs::is_valid_utf8(raw)) return std::string(raw);
    return decode_cp437(raw);
}

// Replaces the saturated 32-bit fields of a directory record by their ZIP64 values.
std::optional<ZipError> apply_zip64_extra(ZipEntry& entry, std::string_view extra, bool need_usize, bool need_csize,
                                          bool need_offset) {
    if (!need_usize && !need_csize && !need_offset) return std::nullopt;
    // Stays in place when the walk meets no ZIP64 field, so a record that needs one fails instead
    // of keeping 0xFFFFFFFF as a real value.
    std::optional<ZipError> outcome = invalid("ZIP64 extra field is missing");
    visit_extra_fields(extra, [&](std::uint16_t id, std::string_view data) {
        if (id != kExtraZip64) return false;
        const std::uint8_t* field = reinterpret_cast<const std::uint8_t*>(data.data());
        std::size_t left = data.size();
        // The field lists only the values that are saturated in the record, in fixed order:
        // uncompressed size, compressed size, offset. If only the offset is saturated, the first
        // eight bytes are the offset, so the calls below must keep this order and skip what is not
        // needed.
        auto take = [&](std::uint64_t& value) {
            if (left < 8) return false;
            value = le64(field);
            field += 8;
            left -= 8;
            return true;
        };
        if ((need_usize && !take(entry.uncompressed_size)) || (need_csize && !take(entry.compressed_size)) ||
            (need_offset && !take(entry.local_header_offset)))
            outcome = invalid("ZIP64 extra field is too short");
        else
            outcome = std::nullopt;
        return true;
    });
    return outcome;
}

// Reads the local header of an entry and checks it against the directory. A fault is kept
// with the entry and reported when the entry is opened.
ZipResult<void> read_local_header(WindowReader& reader, ZipEntry& entry, std::string_view central_name,
                                  std::uint64_t file_size) {
    auto header = reader.at(entry.local_header_offset, kLocalHeaderSize);
    if (!header) {
        // Only a failed read is returned as an error, here and for the name below. Everything else
        // goes into entry.fault with a successful return, so that one damaged entry does not close
        // off the others.
        if (header.error().kind == ZipErrorKind::Io) return std::unexpected(header.error());
        entry.fault = "local file header lies beyond the end of the file";
        return {};
    }
    const std::uint8_t* h = *header;
    if (le32(h) != kLocalHeaderSignature) {
        entry.fault = "local file header signature not found";
        return {};
    }
    std::uint16_t method = le16(h + 8);
    std::uint32_t crc = le32(h + 14);
    std::uint32_t csize = le32(h + 18);
    std::uint32_t usize = le32(h + 22);
    std::uint16_t name_len = le16(h + 26);
    std::uint16_t extra_len = le16(h + 28);
    if (method != entry.method) {
        entry.fault = "local file header does not match the central directory (method)";
        return {};
    }
    // With this flag the CRC and sizes follow the data, and the local header need not hold them
    // yet. Without it they must agree with the directory, except that 0xFFFFFFFF in a size refers
    // to a ZIP64 field and is not compared.
    if (!(entry.flags & kFlagDataDescriptor)) {
        bool sizes_differ = (csize != 0xFFFFFFFFu && csize != entry.compressed_size) ||
                            (usize != 0xFFFFFFFFu && usize != entry.uncompressed_size);
        if (crc != entry.crc32 || sizes_differ) {
            entry.fault = "local file header does not match the central directory (CRC-32 or sizes)";
            return {};
        }
    }
    // This call may replace the window that h points into, so the header's numbers were copied to
    // locals first.
    auto name = reader.at(entry.local_header_offset + kLocalHeaderSize, name_len);
    if (!name) {
        if (name.error().kind == ZipErrorKind::Io) return std::unexpected(name.error());
        entry.fault = "local file header lies beyond the end of the file";
        return {};
    }
    if (std::string_view(reinterpret_cast<const char*>(*name), name_len) != central_name) {
        entry.fault = "local file header does not match the central directory (name)";
        return {};
    }
    // The length of the local extra field counts here, not the directory's, as the two may differ.
    // This is why the data offset cannot be worked out from the directory alone.
    entry.data_offset = entry.local_header_offset + kLocalHeaderSize + name_len + extra_len;
    // The first test keeps the subtraction in the second from wrapping.
    if (entry.data_offset > file_size || entry.compressed_size > file_size - entry.data_offset) {
        entry.fault = "entry data lies beyond the end of the file";
        return {};
    }
    return {};
}

// A half-open range: the byte at end is no longer part of it, so an entry may begin exactly where
// the one before it stops.
struct Span {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t entry;  // index, or SIZE_MAX for the directory and end records
};

// No byte may belong to two entries, or to an entry and the directory: archives built that
// way expand the same compressed bytes again and again.
ZipResult<void> check_overlaps(const std::vector<ZipEntry>& entries, const ZipEnd& end) {
    std::vector<Span> spans;
    spans.reserve(entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        // A faulty entry may have no data offset, so it claims just its fixed header. Sound
        // entries claim everything from the local header to the last compressed byte.
        std::uint64_t stop = e.fault ? e.local_header_offset + kLocalHeaderSize : e.data_offset + e.compressed_size;
        spans.push_back(Span{e.local_header_offset, stop, i});
    }
    // Runs to the end of the file, so the end records and the archive comment are covered as well.
    spans.push_back(Span{end.directory_offset, end.file_size, SIZE_MAX});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // With the spans sorted by start, comparing neighbours is enough: if each starts at or after
    // the end of the one before, no pair further apart can meet. 0 to 100 and 80 to 150 fail, as
    // 80 is below 100; 0 to 100 and 100 to 150 pass.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) {
            // Puts the directory, if it is one of the two, into b. There is just one directory
            // span, so a.entry is then a real index and SIZE_MAX is never used to look up a name.
            const Span& a = spans[i - 1].entry == SIZE_MAX ? spans[i] : spans[i - 1];
            const Span& b = spans[i - 1].entry == SIZE_MAX ? spans[i - 1] : spans[i];
            if (b.entry == SIZE_MAX)
                return std::unexpected(invalid("entry " + entries[a.entry].name + " overlaps the central directory"));
            return std::unexpected(
                invalid("entries " + entries[a.entry].name + " and " + entries[b.entry].name + " overlap"));
        }
    }
    return {};
}

}  // namespace

std::string zip_error_text(const ZipError& error) {
    switch (error.kind) {
        case ZipErrorKind::Io: return "i/o error: " + io_error_text(error.io);
        case ZipErrorKind::InvalidArchive: return "invalid Zip archive: " + error.detail;
        case ZipErrorKind::UnsupportedArchive: return "unsupported Zip archive: " + error.detail;
        case ZipErrorKind::FileNotFound: return "specified file not found in archive";
        case ZipErrorKind::InvalidPassword: return "The password provided is incorrect";
    }
    return "invalid Zip archive: " + error.detail;
}

bool ZipEntry::is_encrypted() const {
    return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || method == kZipAes;
}

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
    // Only entries made on Unix carry a file mode in the upper 16 bits. For other systems there is
    // no mode, so is_symlink answers false for them.
    if (creator_system != kZipSystemUnix) return std::nullopt;
    return external_attributes >> 16;
}

bool ZipEntry::is_symlink() const {
    auto mode = unix_mode();
    // The top four bits of the mode give the file type. A link with full permissions has mode
    // 0xA1FF, and masking leaves 0xA000.
    return mode && (*mode & 0xF000u) == 0xA000u;
}

ZipResult<ZipEnd> read_zip_end(fs::File& file) {
    auto info = file.info();
    if (!info) return std::unexpected(io(info.error()));
    std::uint64_t size = info->size;
    if (size < kEndSize) return std::unexpected(invalid("could not find central directory end"));

    // The end record sits at the end, behind a comment of up to 65,535 bytes.
    std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize));
    std::vector<std::uint8_t> tail(tail_len);
    std::uint64_t tail_start = size - tail_len;
    std::size_t got = 0;
    while (got < tail_len) {
        auto r = file.read_at(tail_start + got, std::as_writable_bytes(std::span(tail.data() + got, tail_len - got)));
        if (!r) return std::unexpected(io(r.error()));
        if (*r == 0) return std::unexpected(invalid("could not find central directory end"));
        got += *r;
    }
    std::optional<std::size_t> found;
    // Searches backwards, so the last fitting record wins. The start leaves room for a whole
    // record: a file of 22 bytes has position 0 as its one candidate. The comment length must fit
    // into what follows, which passes over signature bytes that merely occur in other data.
    for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) <= tail_len) {
            found = i;
            break;
        }
    }
    if (!found) return std::unexpected(invalid("could not find central directory end"));
    const std::uint8_t* e = &tail[*found];
    ZipEnd end;
    end.file_size = size;
    end.end_offset = tail_start + *found;
    std::uint16_t disk = le16(e + 4);
    std::uint16_t directory_disk = le16(e + 6);
    std::uint16_t entries_here = le16(e + 8);
    end.entry_count = le16(e + 10);
    end.directory_size = le32(e + 12);
    end.directory_offset = le32(e + 16);
    if (disk != 0 || directory_disk != 0 || entries_here != end.entry_count)
        return std::unexpected(unsupported("Support for multi-disk files is not implemented"));

    // The ZIP64 locator, if there is one, ends right where the end record begins. Without its
    // signature there the 32-bit values stand; with it, the values of the ZIP64 record replace all
    // three.
    if (end.end_offset >= kZip64LocatorSize) {
        std::uint8_t locator[kZip64LocatorSize];
        auto r = file.read_at(end.end_offset - kZip64LocatorSize, std::as_writable_bytes(std::span(locator)));
        if (!r) return std::unexpected(io(r.error()));
        if (*r == kZip64LocatorSize && le32(locator) == kZip64LocatorSignature) {
            std::uint64_t record_offset = le64(locator + 8);
            if (le32(locator + 4) != 0 || le32(locator + 16) > 1)
                return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
            // The whole 56-byte record must lie ahead of the locator. With the end record at 1,000
            // the locator starts at 980, so the offset may be at most 924.
            if (record_offset > end.end_offset - kZip64LocatorSize ||
                end.end_offset - kZip64LocatorSize - record_offset < kZip64EndSize)
                return std::unexpected(invalid("ZIP64 end record lies outside the archive"));
            std::uint8_t record[kZip64EndSize];
            auto rr = file.read_at(record_offset, std::as_writable_bytes(std::span(record)));
            if (!rr) return std::unexpected(io(rr.error()));
            if (*rr != kZip64EndSize || le32(record) != kZip64EndSignature)
                return std::unexpected(invalid("ZIP64 end record signature not found"));
            if (le32(record + 16) != 0 || le32(record + 20) != 0 || le64(record + 24) != le64(record + 32))
                return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
            end.entry_count = le64(record + 32);
            end.directory_size = le64(record + 40);
            end.directory_offset = le64(record + 48);
            // The directory must now end before the ZIP64 record, and the bounds check below
            // measures against this position.
            end.end_offset = record_offset;
        }
    }
    // After this check the sum of directory offset and size cannot wrap, which read_zip_directory
    // needs for its stop position.
    if (end.directory_offset > end.end_offset || end.directory_size > end.end_offset - end.directory_offset)
        return std::unexpected(invalid("central directory lies outside the archive"));
    // A record takes at least 46 bytes, so a directory of 100 bytes can hold no more than two. A
    // count that is too large fails here, before any entry is read.
    if (end.entry_count > end.directory_size / kCentralHeaderSize)
        return std::unexpected(invalid("central directory is too small for its entry count"));
    return end;
}

// Expects the end values that read_zip_end returned for this same file, since it does not check
// their bounds again.
ZipResult<ZipArchive> read_zip_directory(fs::File file, const ZipEnd& end) {
    WindowReader reader(file, end.file_size);
    std::vector<ZipEntry> entries;
    std::vector<std::string> raw_names;
    // The count comes from the file: reserve no more than a sane archive needs up front.
    std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(end.entry_count, 65536));
    entries.reserve(expected);
    raw_names.reserve(expected);
    std::uint64_t pos = end.directory_offset;
    const std::uint64_t stop = end.directory_offset + end.directory_size;
    for (std::uint64_t i = 0; i < end.entry_count; ++i) {
        // pos moves on only after the full record was found to fit, so it never passes stop and
        // the subtraction cannot wrap.
        if (stop - pos < kCentralHeaderSize) return std::unexpected(invalid("central directory is truncated"));
        auto header = reader.at(pos, kCentralHeaderSize);
        if (!header) return std::unexpected(header.error());
        const std::uint8_t* h = *header;
        if (le32(h) != kCentralHeaderSignature)
            return std::unexpected(invalid("central directory file header signature not found"));
        ZipEntry entry;
        entry.creator_system = h[5];
        entry.flags = le16(h + 8);
        entry.method = le16(h + 10);
        entry.crc32 = le32(h + 16);
        std::uint32_t csize = le32(h + 20);
        std::uint32_t usize = le32(h + 24);
        std::uint16_t name_len = le16(h + 28);
        std::uint16_t extra_len = le16(h + 30);
        std::uint16_t comment_len = le16(h + 32);
        entry.external_attributes = le32(h + 38);
        std::uint32_t offset = le32(h + 42);
        entry.compressed_size = csize;
        entry.uncompressed_size = usize;
        entry.local_header_offset = offset;
        std::uint64_t record_len = kCentralHeaderSize + std::uint64_t{name_len} + extra_len + comment_len;
        if (stop - pos < record_len) return std::unexpected(invalid("central directory is truncated"));
        // Name and extra field are fetched in one call so that both are in the window together.
        // The name is copied, because the local header check needs it after further reads; the
        // extra field stays a view and is used up before the next one.
        auto names = reader.at(pos + kCentralHeaderSize, std::size_t{name_len} + extra_len);
        if (!names) return std::unexpected(names.error());
        std::string raw(reinterpret_cast<const char*>(*names), name_len);
        std::string_view extra(reinterpret_cast<const char*>(*names) + name_len, extra_len);
        // Must come after the 32-bit values are stored in the entry, as it overwrites only the
        // saturated ones.
        if (auto fault = apply_zip64_extra(entry, extra, usize == 0xFFFFFFFFu, csize == 0xFFFFFFFFu, offset == 0xFFFFFFFFu))
            return std::unexpected(*fault);
        entry.name = decode_name(raw, entry.flags, extra);
        entries.push_back(std::move(entry));
        raw_names.push_back(std::move(raw));
        pos += record_len;
    }

    // Local headers in file order, so that neighbours share one read.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].local_header_offset < entries[b].local_header_offset;
    });
    for (std::size_t i : order) {
        if (auto read = read_local_header(reader, entries[i], raw_names[i], end.file_size); !read)
            return std::unexpected(read.error());
    }
    if (auto checked = check_overlaps(entries, end); !checked) return std::unexpected(checked.error());
    // The reader refers to this file object, so the move has to wait until the last local header
    // has been read.
    return ZipArchive(std::move(file), std::move(entries));
}

ZipResult<ZipArchive> open_zip_archive(fs::File file) {
    auto end = read_zip_end(file);
    if (!end) return std::unexpected(end.error());
    return read_zip_directory(std::move(file), *end);
}

// ---- Entry reading ----------------------------------------------------------------------

struct ZipEntryReader::State {
    // Not owned: it points at the file inside the ZipArchive, which must neither go away nor be
    // moved while the reader is in use.
    fs::File* file = nullptr;
    std::uint16_t method = 0;
    std::uint64_t offset = 0;     // next compressed byte to read
    std::uint64_t remaining = 0;  // compressed bytes not yet read
    // Buffers and decoder are made at the first read: opening an entry must stay cheap, as the
    // inspection opens every entry of an archive without reading any.
    std::vector<std::uint8_t> input;
    // Bytes waiting for the decoder lie from in_begin up to in_end; when the two are equal the
    // buffer is used up.
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    std::optional<ZipDecoder> decoder;
    std::uint64_t declared = 0;
    std::uint64_t produced = 0;
    std::uint32_t expected_crc = 0;
    std::uint32_t crc = 0;
    // Set when the compressed stream has ended; done is set only after size and checksum have also
    // been confirmed.
    bool decoder_finished = false;
    bool done = false;
};

// The destructor and moves are defined here, where State is complete, as unique_ptr needs that to
// delete it.
ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryReader::~ZipEntryReader() = default;
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;

ZipResult<ZipEntryReader> ZipArchive::open_entry(std::size_t index) {
    if (index >= entries_.size()) return std::unexpected(ZipError{ZipErrorKind::FileNotFound, {}, {}});
    const ZipEntry& entry = entries_[index];
    if (entry.fault) return std::unexpected(invalid(*entry.fault));
    // Encryption is tested before the method: an AES entry names method 99, not its own.
    if (entry.is_encrypted()) return std::unexpected(unsupported("Password required to decrypt file"));
    if (!is_supported_zip_method(entry.method)) return std::unexpected(unsupported("Compression method not supported"));
    // Stored data is not transformed, so both sizes describe the same bytes and have to be equal.
    if (entry.method == kZipStored && entry.compressed_size != entry.uncompressed_size)
        return std::unexpected(invalid("stored entry sizes differ"));
    auto state = std::make_unique<ZipEntryReader::State>();
    state->file = &file_;
    state->method = entry.method;
    state->offset = entry.data_offset;
    state->remaining = entry.compressed_size;
    state->declared = entry.uncompressed_size;
    state->expected_crc = entry.crc32;
    return ZipEntryReader(std::move(state));
}

// Returns as soon as one decoder step yields output, so a read may fill only part of the buffer.
// Size and checksum are confirmed by the call that returns 0 for a buffer that is not empty;
// callers must read up to that point before they rely on the bytes received so far.
IoResult<std::size_t> ZipEntryReader::read(std::span<std::byte> buffer) {
    State& s = *state_;
    auto corrupt = [](std::string text) { return io_fail(make_io_error(IoErrorKind::InvalidData, std::move(text))); };
    if (s.done || buffer.empty()) return 0;
    if (!s.decoder) {
        auto decoder = ZipDecoder::create(s.method, s.declared);
        if (!decoder) return corrupt("could not start the decoder: " + decoder.error());
        s.decoder.emplace(std::move(*decoder));
        s.input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, kBufferSize)));
    }
    for (;;) {
        if (!s.decoder_finished) {
            // Refills only when the decoder has taken everything, so unread bytes are never
            // overwritten.
            if (s.in_begin == s.in_end && s.remaining > 0) {
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, s.input.size()));
                auto n = s.file->read_at(s.offset, std::as_writable_bytes(std::span(s.input.data(), want)));
                if (!n) return io_fail(n.error());
                if (*n == 0) return corrupt("ZIP entry data ends before its compressed size");
                s.in_begin = 0;
                s.in_end = *n;
                s.offset += *n;
                s.remaining -= *n;
            }
            bool ended = s.remaining == 0;
            // One byte more than declared is room enough to see that an entry overruns its size.
            std::uint64_t left = s.declared - s.produced;
            // With 10 bytes declared, 8 produced and a buffer of 100, left is 2 and room is 3; a
            // third byte pushes produced to 11 and is reported below. When at least a whole buffer
            // is still due, the full buffer is offered and an overrun shows in a later step.
            std::size_t room = left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
            auto out = std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), room);
            auto step = s.decoder->step(std::span(s.input.data() + s.in_begin, s.in_end - s.in_begin), ended, out);
            if (!step) return corrupt("corrupt ZIP entry data: " + step.error());
            s.in_begin += step->consumed;
            if (step->finished) s.decoder_finished = true;
            if (step->produced > 0) {
                s.produced += step->produced;
                if (s.produced > s.declared) return corrupt("ZIP entry is larger than its declared size");
                // The checksum runs over the decompressed bytes and is carried from call to call,
                // so it does not depend on the caller's buffer sizes.
                s.crc = static_cast<std::uint32_t>(
                    crc32(s.crc, out.data(), static_cast<uInt>(step->produced)));
                return step->produced;
            }
            // A step that neither takes nor gives anything would repeat forever. Input still
            // waiting means the decoder is stuck; no input and none to come means the data was cut
            // short. If input was taken without output, the loop simply goes on.
            if (!step->finished && step->consumed == 0) {
                if (s.in_begin < s.in_end) return corrupt("corrupt ZIP entry data: the decoder made no progress");
                if (ended) return corrupt("corrupt ZIP entry data: compressed data ended early");
            }
            if (!s.decoder_finished) continue;
        }
        // Reached once the stream has ended and the last step gave no output. If the stream ends
        // along with output, those bytes are returned first and the next call comes here, past the
        // decoding block.
        if (s.produced != s.declared) return corrupt("ZIP entry is smaller than its declared size");
        if (s.crc != s.expected_crc) return corrupt("Invalid checksum");
        s.done = true;
        return 0;
    }
}

}  // namespace kb::archive
