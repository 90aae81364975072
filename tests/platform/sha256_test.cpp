/*
 * Pins sha256_hex to two known digests and then uses it as the yardstick for hashing in pieces and
 * from files. For a file, the caller supplies both the hasher and the buffer, hash_file_into feeds
 * one through the other and returns the size, and the caller finishes the digest.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::FaultHookGuard;

TEST(Sha256, KnownDigestsInLowerCaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesHashLikeTheWhole) {
    Sha256 pieces;
    pieces.update("a");
    // An empty piece must leave the state as it is: "a", "" and the bytes "bc" add up to "abc".
    pieces.update(std::string_view{});
    std::array<std::byte, 2> bc{std::byte{'b'}, std::byte{'c'}};
    pieces.update(bc);
    EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, ToHexWritesTwoLowerCaseDigitsPerByte) {
    // 00 and 0F show that a leading zero digit is kept.
    std::array<std::byte, 3> bytes{std::byte{0x00}, std::byte{0xAB}, std::byte{0x0F}};
    EXPECT_EQ(to_hex(bytes), "00ab0f");
}

TEST(Sha256, FileHashIsTheSameForEveryBufferSize) {
    test::TempDir dir;
    // 24,581 bytes: the 8192 buffer needs three full reads and one of 5 bytes, the 65536 buffer
    // holds the whole file, and the 1-byte buffer goes byte by byte.
    std::string bytes(3 * 8192 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    test::write_file(dir / "f.bin", bytes);
    for (std::size_t buffer_size : {std::size_t{1}, std::size_t{8192}, std::size_t{65536}}) {
        Sha256 hasher;
        std::vector<std::byte> buffer(buffer_size);
        auto size = hash_file_into(dir / "f.bin", hasher, buffer);
        ASSERT_TRUE(size) << buffer_size;
        EXPECT_EQ(*size, bytes.size());
        EXPECT_EQ(hasher.finish_hex(), sha256_hex(bytes));
    }
}

TEST(Sha256, FileFailuresComeBackAsIoErrors) {
    test::TempDir dir;
    Sha256 missing;
    std::array<std::byte, 8192> buffer;
    auto absent = hash_file_into(dir / "absent", missing, buffer);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, IoErrorKind::NotFound);

    test::write_file(dir / "f.bin", "bytes");
    // Fails reads alone and lets other operations pass, so the error comes up after the file was
    // found.
    FaultHookGuard guard([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Read) return make_windows_io_error(32);
        return std::nullopt;
    });
    Sha256 in_use;
    auto read = hash_file_into(dir / "f.bin", in_use, buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::FileInUse);
}

}  // namespace
}  // namespace kb
