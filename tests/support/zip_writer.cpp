/*
 * Builds ZIP archives in memory field by field, so that headers can state values the data does not
 * bear out. make_zip appends a local header and the data for each entry, then the central
 * directory, then the end records; offsets are the length of the output at that moment, so the
 * order of the appends decides them. The first pass keeps the offset, CRC, sizes and flags it
 * used, and the second pass reads them back by the same index. The compressors throw on failure,
 * so a fixture is never built from partial output.
 */
#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/subprocess.hpp"

namespace kb::test {

namespace {

// Low byte first, as ZIP stores numbers, whatever the host's byte order: 0x5821 becomes 21 58.
// Bits above the sixteenth are dropped without an error.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string deflate_raw(std::string_view data) {
    z_stream zs{};
    // Negative window bits ask for raw deflate with a 32 KiB window and no zlib header or trailer,
    // the form a ZIP entry holds.
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst-case size, so the single Z_FINISH call below can reach the end
    // of the stream.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string bzip2(std::string_view data) {
    // Room for the worst case bzip2 documents, 1% more than the input plus 600 bytes: 10,000 bytes
    // get 10,700.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    // Goes in as the capacity and comes back as the number of bytes written.
    auto len = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

std::string xz(std::string_view data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    // The encoder writes from this position and advances it, so it ends up as the compressed
    // length.
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(pos);
    return out;
}

// Method 14: version 9.20, the properties' size and the properties, then LZMA1 data with an end marker.
std::string lzma1(std::string_view data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    // liblzma reads filters until it meets LZMA_VLI_UNKNOWN, so the terminating entry is required.
    std::array<lzma_filter, 2> filters{lzma_filter{LZMA_FILTER_LZMA1, &options}, lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t props[5];
    if (lzma_properties_encode(filters.data(), props) != LZMA_OK) throw std::runtime_error("lzma props");
    // An allowance of one and a half times the input plus 1,024 bytes: 10,000 bytes get 16,024.
    // Output that does not fit makes the encoder return an error, which throws.
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters.data(), nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                               data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
    out.resize(pos);
    std::string header;
    header += static_cast<char>(9);
    header += static_cast<char>(20);
    put16(header, 5);
    header.append(reinterpret_cast<const char*>(props), 5);
    // The nine header bytes belong to the entry's data, so they count towards its compressed size.
    return header + out;
}

std::string zstd(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // One return value carries either a size or an error code, so it must be checked before it is
    // used as a length.
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

}  // namespace

std::string compress_for_zip(std::uint16_t method, std::string_view data) {
    switch (method) {
        case 0: return std::string(data);
        case 8: return deflate_raw(data);
        case 12: return bzip2(data);
        case 14: return lzma1(data);
        case 93: return zstd(data);
        case 95: return xz(data);
        default: throw std::runtime_error("no compressor for method " + std::to_string(method));
    }
}

std::string make_zip(const std::vector<ZipFixtureEntry>& entries, const ZipFixtureOptions& options) {
    struct Written {
        std::uint64_t offset;
        std::uint32_t crc;
        std::uint64_t csize;
        std::uint64_t usize;
        std::uint16_t flags;
    };
    std::string out;
    std::vector<Written> written;
    for (const auto& e : entries) {
        // With ready-made bytes the method is only a number in the headers, so one that
        // compress_for_zip refuses can be used.
        std::string data = e.compressed ? *e.compressed : compress_for_zip(e.method, e.data);
        Written w;
        w.offset = out.size();
        // The CRC covers the content before compression, also when `compressed` replaces the
        // entry's bytes.
        w.crc = e.crc ? *e.crc
                      : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                         static_cast<uInt>(e.data.size())));
        w.csize = e.declared_compressed ? *e.declared_compressed : data.size();
        w.usize = e.declared_size ? *e.declared_size : e.data.size();
        // Bit 3 announces a data descriptor after the data, bit 1 the end marker of LZMA data.
        // They are added to the entry's own flags: the default 0x0800 becomes 0x0808 with a
        // descriptor.
        w.flags = static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 0x0008 : 0) | (e.method == 14 ? 0x0002 : 0));
        // Nothing is appended for such an entry; it only borrows an offset. at() throws unless the
        // index names an earlier entry. The record is still pushed, or `written` would fall out of
        // step with `entries` in the second pass.
        if (e.same_local_header_as) {
            w.offset = written.at(*e.same_local_header_as).offset;
            written.push_back(w);
            continue;
        }
        const std::string& local_name = e.local_name_override.empty() ? e.name : e.local_name_override;
        put32(out, 0x04034b50);
        // The version needed to extract, times ten: 4.5 brought ZIP64, and 2.0 covers ordinary
        // entries.
        put16(out, options.zip64 ? 45 : 20);
        put16(out, w.flags);
        put16(out, e.method);
        put16(out, 0);       // time
        put16(out, 0x5821);  // date
        std::string local_extra;
        if (options.zip64) {
            put16(local_extra, 0x0001);
            // Two 64-bit sizes make 16 bytes. The uncompressed size comes first here, the reverse
            // of the order in the header itself.
            put16(local_extra, 16);
            put64(local_extra, e.data_descriptor ? 0 : w.usize);
            put64(local_extra, e.data_descriptor ? 0 : w.csize);
        }
        // With a descriptor the real CRC and sizes follow the data, so the header holds zeros.
        // Under ZIP64 the two sizes hold 0xFFFFFFFF instead, which sends the reader to the extra
        // field.
        if (e.data_descriptor) {
            put32(out, 0);
            put32(out, options.zip64 ? 0xFFFFFFFFu : 0);
            put32(out, options.zip64 ? 0xFFFFFFFFu : 0);
        } else {
            put32(out, w.crc);
            put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w.csize));
            put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w.usize));
        }
        put16(out, static_cast<std::uint32_t>(local_name.size()));
        put16(out, static_cast<std::uint32_t>(local_extra.size()));
        out += local_name;
        out += local_extra;
        out += data;
        if (e.data_descriptor) {
            put32(out, 0x08074b50);
            put32(out, w.crc);
            // The descriptor's sizes are 8 bytes wide under ZIP64 and 4 otherwise.
            if (options.zip64) {
                put64(out, w.csize);
                put64(out, w.usize);
            } else {
                put32(out, static_cast<std::uint32_t>(w.csize));
                put32(out, static_cast<std::uint32_t>(w.usize));
            }
        }
        written.push_back(w);
    }

    std::uint64_t directory_offset = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const Written& w = written[i];
        std::string extra;
        if (options.zip64) {
            put16(extra, 0x0001);
            // Three 64-bit values, 24 bytes: the directory's field also carries the local header's
            // offset.
            put16(extra, 24);
            put64(extra, w.usize);
            put64(extra, w.csize);
            put64(extra, w.offset);
        }
        extra += e.central_extra;
        put32(out, 0x02014b50);
        // The high byte is the creating system and the low byte the specification version, 6.3.
        // For the default system 3 this gives 0x033F.
        put16(out, (static_cast<std::uint32_t>(e.creator_system) << 8) | 63);
        put16(out, options.zip64 ? 45 : 20);
        put16(out, w.flags);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x5821);
        put32(out, w.crc);
        put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w.csize));
        put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w.usize));
        // The directory uses `name` even when the local header was given another one.
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, e.external_attributes);
        put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w.offset));
        out += e.name;
        out += extra;
    }
    std::uint64_t directory_size = out.size() - directory_offset;
    if (options.zip64) {
        std::uint64_t record_offset = out.size();
        put32(out, 0x06064b50);
        // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 × 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, directory_size);
        put64(out, directory_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        // The locator points back to the ZIP64 end record, so the offset had to be taken before
        // that record was appended.
        put64(out, record_offset);
        put32(out, 1);
    }
    // 0xFFFF refers the reader to the ZIP64 record. Without ZIP64 it is also the ceiling: 65,536
    // entries are written as 65,535, where truncation would give 0.
    std::uint32_t count16 = options.zip64 || entries.size() > 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(entries.size());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count16);
    put16(out, count16);
    put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_size));
    put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_offset));
    put16(out, static_cast<std::uint32_t>(options.comment.size()));
    out += options.comment;
    return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries,
               const ZipFixtureOptions& options) {
    std::filesystem::create_directories(path.parent_path());
    std::string bytes = make_zip(entries, options);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("could not write " + path.string());
}

ZipFixtureEntry zip_file(std::string name, std::string data, std::uint16_t method) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

ZipFixtureEntry zip_dir(std::string name) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    // The high half holds the Unix mode, a folder with 0755, and 0x10 is the DOS directory bit.
    // The name is stored as given, so the caller supplies the trailing slash.
    e.external_attributes = (040755u << 16) | 0x10;
    return e;
}

ZipFixtureEntry zip_symlink(std::string name, std::string target) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    e.data = std::move(target);
    // Mode 0120777 marks a symbolic link, whose target is the entry's content.
    e.external_attributes = 0120777u << 16;
    return e;
}

void run_tool(const std::filesystem::path& folder, const std::string& command) {
    ProcessOutcome outcome = run_shell(folder, command);
    if (outcome.exit_code != 0) throw std::runtime_error("command failed: " + command + "\n" + outcome.out);
}

std::string sample_content(std::size_t size) {
    std::string out;
    out.reserve(size);
    std::uint32_t state = 12345;
    static constexpr std::string_view kWords[] = {"plugin ", "bundle ", "Contents ", "x86_64-win ", "preset ",
                                                  "oscillator ", "filter ", "envelope ", "\n", "0123456789 "};
    while (out.size() < size) {
        // A fixed seed and wrapping unsigned arithmetic give the same sequence everywhere. The
        // first state is 3554416254; its upper half, 54236, is not divisible by 5 and ends in 6,
        // so the text starts with "filter ".
        state = state * 1103515245u + 12345u;
        if ((state >> 16) % 5 == 0) {
            out += static_cast<char>((state >> 8) & 0xFF);
        } else {
            out += kWords[(state >> 16) % std::size(kWords)];
        }
    }
    // The last piece may overshoot: a size of 3 builds "filter " and is cut to "fil".
    out.resize(size);
    return out;
}

}  // namespace kb::test
