#include "archive/zip_reader.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

#include "archive/inflate64.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb::archive {
namespace {

using test::TempDir;
using test::ZipFixtureEntry;

ZipResult<ZipArchive> open_path(const std::filesystem::path& path) {
    auto file = fs::open_read(path);
    if (!file) return std::unexpected(ZipError{ZipErrorKind::Io, {}, file.error()});
    return open_zip_archive(std::move(*file));
}

ZipArchive open_ok(const std::filesystem::path& path) {
    auto archive = open_path(path);
    if (!archive) throw std::runtime_error(zip_error_text(archive.error()));
    return std::move(*archive);
}

std::string open_error(const std::filesystem::path& path) {
    auto archive = open_path(path);
    return archive ? std::string("opened") : zip_error_text(archive.error());
}

// The entry's content, or "error: {text}" when reading it fails.
std::string read_entry(ZipArchive& archive, std::size_t index, std::size_t buffer_size = 65536) {
    auto reader = archive.open_entry(index);
    if (!reader) return "open error: " + zip_error_text(reader.error());
    std::string content;
    std::vector<std::byte> buffer(buffer_size);
    for (;;) {
        auto n = reader->read(buffer);
        if (!n) return "error: " + io_error_text(n.error()) + " after " + std::to_string(content.size());
        if (*n == 0) return content;
        content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

std::size_t index_of(const ZipArchive& archive, std::string_view name) {
    for (std::size_t i = 0; i < archive.entries().size(); ++i)
        if (archive.entries()[i].name == name) return i;
    throw std::runtime_error("no entry " + std::string(name));
}

// ---- Every method decodes to the same bytes --------------------------------------------

struct MethodCase {
    const char* label;
    std::uint16_t method;
    std::function<void(const TempDir&)> make;  // writes "content.bin" into dir/out.zip
};

void write_content(const TempDir& dir, const std::string& content) { test::write_file(dir / "content.bin", content); }

std::function<void(const TempDir&)> seven_zip(const char* method) {
    return [method](const TempDir& dir) {
        test::run_tool(dir.path(), std::string("7zz a -tzip -mm=") + method + " out.zip content.bin >/dev/null");
    };
}

std::function<void(const TempDir&)> python_zip(const char* constant) {
    return [constant](const TempDir& dir) {
        test::run_tool(dir.path(), std::string("python3 -c \"import zipfile; z=zipfile.ZipFile('out.zip','w',zipfile.") +
                                       constant + "); z.write('content.bin'); z.close()\"");
    };
}

std::function<void(const TempDir&)> raw_writer(std::uint16_t method) {
    return [method](const TempDir& dir) {
        test::write_zip(dir / "out.zip", {test::zip_file("content.bin", test::read_file(dir / "content.bin"), method)});
    };
}

class ZipMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ZipMethods, DecodesToTheSameBytes) {
    TempDir dir;
    // Long runs and repeats 45,000 bytes apart use Deflate64's long lengths and far distances.
    const std::string block = test::sample_content(45000);
    const std::string content = test::sample_content() + std::string(200000, 'a') + block + block;
    write_content(dir, content);
    GetParam().make(dir);
    ZipArchive archive = open_ok(dir / "out.zip");
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].method, GetParam().method);
    EXPECT_EQ(archive.entries()[0].name, "content.bin");
    EXPECT_TRUE(read_entry(archive, 0) == content);
    // A small buffer makes every decoder stop and resume many times.
    EXPECT_TRUE(read_entry(archive, 0, 4093) == content);
}

INSTANTIATE_TEST_SUITE_P(
    All, ZipMethods,
    ::testing::Values(MethodCase{"stored_7zz", kZipStored, seven_zip("Copy")},
                      MethodCase{"deflate_7zz", kZipDeflate, seven_zip("Deflate")},
                      MethodCase{"deflate64_7zz", kZipDeflate64, seven_zip("Deflate64")},
                      MethodCase{"bzip2_7zz", kZipBzip2, seven_zip("BZip2")},
                      MethodCase{"lzma_7zz", kZipLzma, seven_zip("LZMA")},
                      MethodCase{"deflate_python", kZipDeflate, python_zip("ZIP_DEFLATED")},
                      MethodCase{"bzip2_python", kZipBzip2, python_zip("ZIP_BZIP2")},
                      MethodCase{"lzma_with_end_marker_python", kZipLzma, python_zip("ZIP_LZMA")},
                      MethodCase{"stored_raw", kZipStored, raw_writer(kZipStored)},
                      MethodCase{"deflate_raw", kZipDeflate, raw_writer(kZipDeflate)},
                      MethodCase{"lzma_raw", kZipLzma, raw_writer(kZipLzma)},
                      MethodCase{"xz_raw", kZipXz, raw_writer(kZipXz)},
                      MethodCase{"zstd_raw", kZipZstd, raw_writer(kZipZstd)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ZipReader, EmptyEntriesOfEveryMethodDecode) {
    TempDir dir;
    std::vector<ZipFixtureEntry> entries;
    for (std::uint16_t method : {kZipStored, kZipDeflate, kZipBzip2, kZipLzma, kZipXz, kZipZstd})
        entries.push_back(test::zip_file("empty" + std::to_string(method), "", method));
    test::write_zip(dir / "empty.zip", entries);
    ZipArchive archive = open_ok(dir / "empty.zip");
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(read_entry(archive, i), "") << entries[i].name;
}

TEST(Inflate64, ResumesWithOneByteOfInputAtATime) {
    TempDir dir;
    const std::string block = test::sample_content(45000);
    const std::string content = std::string(70000, 'z') + block + block;
    write_content(dir, content);
    test::run_tool(dir.path(), "7zz a -tzip -mm=Deflate64 -mfb=257 out.zip content.bin >/dev/null");
    ZipArchive archive = open_ok(dir / "out.zip");
    const ZipEntry& entry = archive.entries()[0];
    std::string compressed = test::read_file(dir / "out.zip").substr(entry.data_offset, entry.compressed_size);

    Inflate64 inflater;
    std::string output;
    std::vector<std::uint8_t> buffer(3000);
    std::size_t pos = 0;
    for (int guard = 0; guard < 10'000'000; ++guard) {
        std::size_t n = std::min<std::size_t>(1, compressed.size() - pos);
        auto step = inflater.step(std::span(reinterpret_cast<const std::uint8_t*>(compressed.data()) + pos, n),
                                  pos + n == compressed.size(), buffer);
        ASSERT_TRUE(step) << step.error();
        pos += step->consumed;
        output.append(reinterpret_cast<const char*>(buffer.data()), step->produced);
        if (step->finished) break;
    }
    EXPECT_TRUE(output == content);
}

// Deflate64 streams with the 16 extra bits of length code 285 and a distance of 64 KiB, which
// 7-Zip's encoder does not write: a fixed-code block written bit by bit.
TEST(Inflate64, LongestLengthsAndFarthestDistanceDecode) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bitbuf = 0;
    int bitcnt = 0;
    auto bits = [&](std::uint32_t value, int n) {
        bitbuf |= static_cast<std::uint64_t>(value) << bitcnt;
        bitcnt += n;
        while (bitcnt >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(bitbuf));
            bitbuf >>= 8;
            bitcnt -= 8;
        }
    };
    auto code = [&](std::uint32_t value, int n) {  // Huffman codes go most significant bit first
        for (int i = n - 1; i >= 0; --i) bits((value >> i) & 1, 1);
    };
    bits(1, 1);                 // final block
    bits(1, 2);                 // fixed codes
    code(0x30 + 'a', 8);        // literal
    code(0xC0 + 5, 8);          // length code 285
    bits(65535, 16);            //   length 65538
    code(0, 5);                 // distance code 0: 1
    code(0x30 + 'b', 8);
    code(0xC0 + 5, 8);
    bits(1000, 16);             //   length 1003
    code(31, 5);                // distance code 31
    bits(65536 - 49153, 14);    //   distance 65536
    code(0, 7);                 // end of block
    bits(0, 7);

    const std::string expected = std::string(65539, 'a') + "b" + std::string(1003, 'a');
    Inflate64 inflater;
    std::string output;
    std::vector<std::uint8_t> buffer(1000);
    std::size_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        auto step = inflater.step(std::span(bytes).subspan(pos), true, buffer);
        ASSERT_TRUE(step) << step.error();
        pos += step->consumed;
        output.append(reinterpret_cast<const char*>(buffer.data()), step->produced);
        if (step->finished) break;
    }
    EXPECT_TRUE(output == expected) << output.size();
}

TEST(Inflate64, DamagedStreamsFail) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {{0x07}, "invalid block type"},
        {{0x01, 0x05, 0x00, 0x00, 0x00}, "invalid stored block length"},
        {{0x03}, "compressed data ended early"},
        // fixed block whose first match reaches before the start
        {{0x03, 0x02}, "distance too far back"},
    };
    for (const auto& c : cases) {
        Inflate64 inflater;
        std::vector<std::uint8_t> buffer(100);
        auto step = inflater.step(c.bytes, true, buffer);
        ASSERT_FALSE(step) << c.error;
        EXPECT_EQ(step.error(), c.error);
    }
}

// ---- Encryption and unsupported methods --------------------------------------------------

TEST(ZipReader, EncryptedEntriesNeedAPasswordWhateverTheMethod) {
    TempDir dir;
    write_content(dir, "secret plug-in");
    test::run_tool(dir.path(), "7zz a -tzip -pSecret -mem=AES256 aes.zip content.bin >/dev/null");
    test::run_tool(dir.path(), "7zz a -tzip -pSecret -mem=ZipCrypto zipcrypto.zip content.bin >/dev/null");
    ZipFixtureEntry bare_aes = test::zip_file("aes-without-flag.bin", "", 0);
    bare_aes.method = kZipAes;
    bare_aes.compressed = std::string(20, 'x');
    bare_aes.declared_size = 5;
    bare_aes.central_extra = std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x08\x00", 11);
    ZipFixtureEntry flagged = test::zip_file("flagged.bin", "abc", kZipDeflate);
    flagged.flags |= 0x0001;
    test::write_zip(dir / "raw.zip", {bare_aes, flagged});

    for (const char* name : {"aes.zip", "zipcrypto.zip"}) {
        ZipArchive archive = open_ok(dir / name);
        EXPECT_EQ(read_entry(archive, 0), "open error: unsupported Zip archive: Password required to decrypt file")
            << name;
    }
    ZipArchive raw = open_ok(dir / "raw.zip");
    EXPECT_EQ(read_entry(raw, 0), "open error: unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(read_entry(raw, 1), "open error: unsupported Zip archive: Password required to decrypt file");
}

TEST(ZipReader, UnsupportedMethodIsRefusedWhenOpened) {
    TempDir dir;
    write_content(dir, test::sample_content(10000));
    test::run_tool(dir.path(), "7zz a -tzip -mm=PPMd out.zip content.bin >/dev/null");
    ZipArchive archive = open_ok(dir / "out.zip");
    EXPECT_EQ(archive.entries()[0].method, 98);
    EXPECT_EQ(read_entry(archive, 0), "open error: unsupported Zip archive: Compression method not supported");
}

// ---- Names, links, layout ---------------------------------------------------------------

TEST(ZipReader, SymbolicLinksFromZipKeepTheirUnixMode) {
    TempDir dir;
    test::write_file(dir / "pkg/Plugin.dll", "dll");
    test::run_tool(dir.path(), "ln -s Plugin.dll pkg/Link.dll && zip -q -y -r out.zip pkg");
    ZipArchive archive = open_ok(dir / "out.zip");
    const ZipEntry& link = archive.entries()[index_of(archive, "pkg/Link.dll")];
    const ZipEntry& file = archive.entries()[index_of(archive, "pkg/Plugin.dll")];
    EXPECT_TRUE(link.is_symlink());
    EXPECT_FALSE(file.is_symlink());
    EXPECT_EQ(read_entry(archive, index_of(archive, "pkg/Link.dll")), "Plugin.dll");
}

TEST(ZipReader, LinkModeCountsOnlyForEntriesMadeOnUnix) {
    TempDir dir;
    ZipFixtureEntry windows_entry = test::zip_symlink("a.dll", "b.dll");
    windows_entry.creator_system = 0;
    test::write_zip(dir / "out.zip", {test::zip_symlink("link.dll", "b.dll"), windows_entry});
    ZipArchive archive = open_ok(dir / "out.zip");
    EXPECT_TRUE(archive.entries()[0].is_symlink());
    EXPECT_FALSE(archive.entries()[1].is_symlink());
    EXPECT_FALSE(archive.entries()[1].unix_mode().has_value());
}

TEST(ZipReader, NamesKeepTheirBytesAndUnmarkedNamesAreDecoded) {
    TempDir dir;
    const std::string with_nul("evil.dll\0.txt", 13);
    ZipFixtureEntry nul_name = test::zip_file(with_nul, "x");
    ZipFixtureEntry utf8 = test::zip_file("Synth \xC3\xA9t\xC3\xA9.dll", "x");
    ZipFixtureEntry cp437 = test::zip_file("Caf\x82.dll", "x");
    cp437.flags = 0;
    ZipFixtureEntry unmarked_utf8 = test::zip_file("Na\xC3\xAFve.dll", "x");
    unmarked_utf8.flags = 0;
    ZipFixtureEntry unicode_field = test::zip_file("Caf\x82-2.dll", "x");
    unicode_field.flags = 0;
    {
        std::string name = "Caf\xC3\xA9-2.dll";
        std::string raw = unicode_field.name;
        auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
        std::string field;
        field += '\x75';
        field += '\x70';
        std::uint16_t size = static_cast<std::uint16_t>(5 + name.size());
        field += static_cast<char>(size & 0xFF);
        field += static_cast<char>(size >> 8);
        field += '\x01';
        for (int i = 0; i < 4; ++i) field += static_cast<char>((crc >> (8 * i)) & 0xFF);
        field += name;
        unicode_field.central_extra = field;
    }
    test::write_zip(dir / "out.zip", {nul_name, utf8, cp437, unmarked_utf8, unicode_field});
    ZipArchive archive = open_ok(dir / "out.zip");
    EXPECT_EQ(archive.entries()[0].name, with_nul);
    EXPECT_EQ(archive.entries()[0].name.size(), 13u);
    EXPECT_EQ(archive.entries()[1].name, "Synth \xC3\xA9t\xC3\xA9.dll");
    EXPECT_EQ(archive.entries()[2].name, "Caf\xC3\xA9.dll");
    EXPECT_EQ(archive.entries()[3].name, "Na\xC3\xAFve.dll");
    EXPECT_EQ(archive.entries()[4].name, "Caf\xC3\xA9-2.dll");
}

// An Info-ZIP Unicode path field (version 1) for `name`, holding the CRC-32 `crc`.
std::string unicode_path_field(std::uint32_t crc, const std::string& name) {
    std::string field = "\x75\x70";
    std::uint16_t size = static_cast<std::uint16_t>(5 + name.size());
    field += static_cast<char>(size & 0xFF);
    field += static_cast<char>(size >> 8);
    field += '\x01';
    for (int i = 0; i < 4; ++i) field += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return field + name;
}

TEST(ZipReader, AUnicodePathFieldWithAStaleCrcIsPassedOverForALaterOne) {
    test::TempDir dir;
    ZipFixtureEntry stale_only = test::zip_file("Caf\x82.dll", "x");
    stale_only.flags = 0;
    stale_only.central_extra = unicode_path_field(0, "Stale.dll");
    ZipFixtureEntry stale_then_good = test::zip_file("Caf\x82-2.dll", "x");
    stale_then_good.flags = 0;
    const std::string& raw = stale_then_good.name;
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
    stale_then_good.central_extra = unicode_path_field(crc + 1, "Stale.dll") + unicode_path_field(crc, "Good.dll");
    test::write_zip(dir / "out.zip", {stale_only, stale_then_good});
    ZipArchive archive = open_ok(dir / "out.zip");
    EXPECT_EQ(archive.entries()[0].name, "Caf\xC3\xA9.dll");
    EXPECT_EQ(archive.entries()[1].name, "Good.dll");
}

TEST(ZipReader, ASaturatedSizeNeedsAZip64FieldLongEnough) {
    test::TempDir dir;
    ZipFixtureEntry missing = test::zip_file("a.dll", "x");
    missing.declared_size = 0xFFFFFFFFu;
    test::write_zip(dir / "missing.zip", {missing});
    EXPECT_NE(open_error(dir / "missing.zip").find("ZIP64 extra field is missing"), std::string::npos)
        << open_error(dir / "missing.zip");

    ZipFixtureEntry short_field = missing;
    short_field.central_extra = std::string("\x01\x00\x04\x00" "abcd", 8);
    test::write_zip(dir / "short.zip", {short_field});
    EXPECT_NE(open_error(dir / "short.zip").find("ZIP64 extra field is too short"), std::string::npos)
        << open_error(dir / "short.zip");
}

TEST(ZipReader, Zip64DataDescriptorsAndCommentsAreRead) {
    TempDir dir;
    ZipFixtureEntry described = test::zip_file("described.bin", test::sample_content(100000), kZipDeflate);
    described.data_descriptor = true;
    std::vector<ZipFixtureEntry> entries{test::zip_dir("folder/"), described,
                                         test::zip_file("folder/plain.txt", "plain", kZipStored)};
    test::write_zip(dir / "zip64.zip", entries, {.zip64 = true, .comment = "a comment"});
    test::write_zip(dir / "plain.zip", entries, {.zip64 = false, .comment = std::string(300, 'c')});
    for (const char* name : {"zip64.zip", "plain.zip"}) {
        ZipArchive archive = open_ok(dir / name);
        ASSERT_EQ(archive.entries().size(), 3u) << name;
        EXPECT_TRUE(archive.entries()[0].is_directory());
        EXPECT_EQ(read_entry(archive, 0), "");
        EXPECT_TRUE(read_entry(archive, 1) == test::sample_content(100000)) << name;
        EXPECT_EQ(read_entry(archive, 2), "plain");
    }
}

TEST(ZipReader, EntryCountIsKnownBeforeTheDirectoryIsRead) {
    TempDir dir;
    test::write_zip(dir / "out.zip", {test::zip_file("a", "1"), test::zip_file("b", "2"), test::zip_dir("c/")});
    auto file = fs::open_read(dir / "out.zip");
    ASSERT_TRUE(file);
    auto end = read_zip_end(*file);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->entry_count, 3u);
}

// ---- Damaged and hostile archives ---------------------------------------------------------

TEST(ZipReader, UnreadableArchivesFailWithTheInvalidArchiveSentence) {
    TempDir dir;
    std::string good = test::make_zip({test::zip_file("a.dll", "content")});
    test::write_file(dir / "empty.zip", "");
    test::write_file(dir / "text.zip", "this is not a zip archive at all, just some text");
    test::write_file(dir / "truncated.zip", good.substr(0, good.size() - 5));
    std::string bad_directory = good;
    bad_directory[good.find("PK\x01\x02")] = 'X';
    test::write_file(dir / "bad-directory.zip", bad_directory);
    std::string multi_disk = good;
    multi_disk[good.size() - 22 + 4] = 1;
    test::write_file(dir / "multi-disk.zip", multi_disk);

    EXPECT_EQ(open_error(dir / "empty.zip"), "invalid Zip archive: could not find central directory end");
    EXPECT_EQ(open_error(dir / "text.zip"), "invalid Zip archive: could not find central directory end");
    EXPECT_EQ(open_error(dir / "truncated.zip"), "invalid Zip archive: could not find central directory end");
    EXPECT_EQ(open_error(dir / "bad-directory.zip"),
              "invalid Zip archive: central directory file header signature not found");
    EXPECT_EQ(open_error(dir / "multi-disk.zip"),
              "unsupported Zip archive: Support for multi-disk files is not implemented");
}

TEST(ZipReader, CorruptedByteFailsTheChecksum) {
    TempDir dir;
    const std::string content = test::sample_content(50000);
    std::string bytes = test::make_zip({test::zip_file("a.bin", content, kZipStored)});
    bytes[30 + 5 + 1000] ^= 0x55;
    test::write_file(dir / "stored.zip", bytes);
    ZipArchive stored = open_ok(dir / "stored.zip");
    EXPECT_EQ(read_entry(stored, 0), "error: Invalid checksum after 50000");

    ZipFixtureEntry wrong_crc = test::zip_file("b.bin", content, kZipDeflate);
    wrong_crc.crc = 0x12345678;
    test::write_zip(dir / "deflate.zip", {wrong_crc});
    ZipArchive deflate = open_ok(dir / "deflate.zip");
    EXPECT_EQ(read_entry(deflate, 0), "error: Invalid checksum after 50000");
}

TEST(ZipReader, EntriesNeverYieldMoreOrFewerBytesThanDeclared) {
    TempDir dir;
    const std::string content = test::sample_content(200000);
    ZipFixtureEntry short_declared = test::zip_file("short.bin", content, kZipDeflate);
    short_declared.declared_size = 100000;
    ZipFixtureEntry long_declared = test::zip_file("long.bin", content, kZipZstd);
    long_declared.declared_size = 300000;
    ZipFixtureEntry short_stored = test::zip_file("stored.bin", content, kZipStored);
    short_stored.declared_size = 1000;
    test::write_zip(dir / "out.zip", {short_declared, long_declared, short_stored});
    ZipArchive archive = open_ok(dir / "out.zip");
    EXPECT_EQ(read_entry(archive, 0), "error: ZIP entry is larger than its declared size after 65536");
    EXPECT_EQ(read_entry(archive, 1), "error: ZIP entry is smaller than its declared size after 200000");
    EXPECT_EQ(read_entry(archive, 2), "open error: invalid Zip archive: stored entry sizes differ");
}

TEST(ZipReader, OverlappingEntriesAreRefused) {
    TempDir dir;
    ZipFixtureEntry again = test::zip_file("again.bin", test::sample_content(1000), kZipDeflate);
    again.same_local_header_as = 0;
    test::write_zip(dir / "same-header.zip",
                    {test::zip_file("first.bin", test::sample_content(1000), kZipDeflate), again});
    ZipFixtureEntry into_directory = test::zip_file("long.bin", "abc", kZipDeflate);
    into_directory.declared_compressed = 60;
    test::write_zip(dir / "into-directory.zip", {into_directory});

    EXPECT_EQ(open_error(dir / "same-header.zip"), "invalid Zip archive: entries first.bin and again.bin overlap");
    EXPECT_EQ(open_error(dir / "into-directory.zip"),
              "invalid Zip archive: entry long.bin overlaps the central directory");
}

TEST(ZipReader, LocalHeaderThatDisagreesFailsWhenTheEntryIsOpened) {
    TempDir dir;
    ZipFixtureEntry renamed = test::zip_file("good.dll", "x");
    renamed.local_name_override = "evil.dll";
    test::write_zip(dir / "out.zip", {test::zip_file("fine.txt", "fine"), renamed});
    ZipArchive archive = open_ok(dir / "out.zip");
    EXPECT_EQ(read_entry(archive, 0), "fine");
    EXPECT_EQ(read_entry(archive, 1),
              "open error: invalid Zip archive: local file header does not match the central directory (name)");
}

TEST(ZipReader, ErrorSentencesTakeTheFiveForms) {
    EXPECT_EQ(zip_error_text({ZipErrorKind::Io, {}, make_io_error(IoErrorKind::Other, "boom")}), "i/o error: boom");
    EXPECT_EQ(zip_error_text({ZipErrorKind::InvalidArchive, "x", {}}), "invalid Zip archive: x");
    EXPECT_EQ(zip_error_text({ZipErrorKind::UnsupportedArchive, "y", {}}), "unsupported Zip archive: y");
    EXPECT_EQ(zip_error_text({ZipErrorKind::FileNotFound, {}, {}}), "specified file not found in archive");
    EXPECT_EQ(zip_error_text({ZipErrorKind::InvalidPassword, {}, {}}), "The password provided is incorrect");
}

// A local header offset close to 2^64 once wrapped the window reader's bounds check into a
// pointer past the buffer (found by the fuzzer; UndefinedBehaviorSanitizer stops the test there).
TEST(ZipReader, ALocalHeaderOffsetNearTheTopOfTheRangeIsNotInsideTheWindow) {
    auto archive = open_path(std::filesystem::path(KB_SOURCE_DIR) / "tests/archive/fixtures/local-header-past-the-end.zip");
    if (!archive) return;  // refusing the whole archive is as good as refusing the entry
    std::vector<std::byte> buffer(4096);
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        auto reader = archive->open_entry(i);
        if (!reader) continue;
        for (int reads = 0; reads < 64; ++reads) {
            auto n = reader->read(buffer);
            if (!n || *n == 0) break;
        }
    }
}

}  // namespace
}  // namespace kb::archive
