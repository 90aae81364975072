/*
 * Checks the SHA-256 digest of a plug-in that is either one file or a bundle folder. A file is
 * hashed over its bytes; a bundle is hashed over the names and contents of its tree in a fixed
 * order, so equal trees give equal digests wherever they lie. Expected values are fixed strings or
 * come from feeding the same bytes straight to Sha256. Links, great depth and read errors are
 * covered as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "scanner/plugin_digest.hpp"
#include "scanner/small_stack.hpp"
#include "support/temp_dir.hpp"

namespace kb::scanner {
namespace {

using test::write_file;

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The names are chosen so that byte order differs from an order that ignores case, which would put
// a.txt first.
void make_worked_bundle(const fs::Path& bundle) {
    write_file(bundle / "B.txt", "upper");
    write_file(bundle / "Contents" / "Resources" / "info.txt", "hello");
    write_file(bundle / "Contents" / "x86_64-win" / "Synth.vst3", "MODULE");
    write_file(bundle / "a.txt", "lower");
}

TEST(PluginDigest, FileDigestIsLowerCaseHexOfItsBytes) {
    test::TempDir dir;
    write_file(dir / "m.vst3", "MODULE");
    auto digest = hash_plugin_sha256(dir / "m.vst3");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "b1cb5d6ea4b152034b2eac349a0748d43bbcd16b3b0867b79cc6959ef528abd4");
}

TEST(PluginDigest, FileLargerThanOneReadBlockStreamsWhole) {
    test::TempDir dir;
    // 196625 bytes leave 17 over after three stretches of 65536, so a lost or repeated tail
    // changes the digest.
    std::string big(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    write_file(dir / "big.dll", big);
    Sha256 expected;
    expected.update(big);
    auto digest = hash_plugin_sha256(dir / "big.dll");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected.finish_hex());
}

TEST(PluginDigest, BundleTreeFeedsSortedNamesAndContentsWithoutSeparators) {
    // Names in UTF-8 byte order per folder (B before Contents before a), each followed by its
    // folder's tree or its content: "B.txt" "upper" "Contents" "Resources" "info.txt" "hello"
    // "x86_64-win" "Synth.vst3" "MODULE" "a.txt" "lower".
    test::TempDir dir;
    make_worked_bundle(dir / "Synth.vst3");
    auto digest = hash_plugin_sha256(dir / "Synth.vst3");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "0f502384742f2a255bd37cb33f1bff0d68aee7578564660bdb17f83ee179d073");
}

// Renaming a.txt to c.txt keeps its place after Contents, so the third digest differs through the
// name's bytes alone and not through a new order.
TEST(PluginDigest, BundleDigestIgnoresTheBundlesOwnNameButNotInnerNames) {
    test::TempDir dir;
    make_worked_bundle(dir / "one" / "Synth.vst3");
    make_worked_bundle(dir / "two" / "Renamed.vst3");
    make_worked_bundle(dir / "three" / "Synth.vst3");
    ASSERT_TRUE(fs::rename_replace(dir / "three" / "Synth.vst3" / "a.txt", dir / "three" / "Synth.vst3" / "c.txt"));
    auto one = hash_plugin_sha256(dir / "one" / "Synth.vst3");
    auto two = hash_plugin_sha256(dir / "two" / "Renamed.vst3");
    auto three = hash_plugin_sha256(dir / "three" / "Synth.vst3");
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(*one, *two);
    EXPECT_NE(*one, *three);
}

// An empty folder feeds nothing to the hash and is still a success.
TEST(PluginDigest, EmptyBundleIsDigestOfNoBytes) {
    test::TempDir dir;
    ASSERT_TRUE(fs::create_dirs(dir / "Empty.clap"));
    auto digest = hash_plugin_sha256(dir / "Empty.clap");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, kEmptySha256);
}

// The link feeds its own name, m, and the content of its target, just as a real file would. A
// linked folder is not entered and fails the digest even though its target is empty.
TEST(PluginDigest, LinkToFileInBundleIsReadThroughAndLinkToFolderFails) {
    test::TempDir dir;
    write_file(dir / "outside.bin", "MODULE");
    write_file(dir / "Plain.vst3" / "m", "MODULE");
    ASSERT_TRUE(fs::create_dirs(dir / "Linked.vst3"));
    ASSERT_TRUE(fs::create_symlink(dir / "outside.bin", dir / "Linked.vst3" / "m"));
    auto plain = hash_plugin_sha256(dir / "Plain.vst3");
    auto linked = hash_plugin_sha256(dir / "Linked.vst3");
    ASSERT_TRUE(plain && linked);
    EXPECT_EQ(*plain, *linked);

    ASSERT_TRUE(fs::create_dirs(dir / "target"));
    ASSERT_TRUE(fs::create_dirs(dir / "FolderLink.vst3"));
    ASSERT_TRUE(fs::create_symlink(dir / "target", dir / "FolderLink.vst3" / "sub"));
    EXPECT_FALSE(hash_plugin_sha256(dir / "FolderLink.vst3"));
}

// One call per folder level would use up the small stack at 1000 levels, so the walk must keep its
// pending folders elsewhere.
TEST(PluginDigest, DeepBundleDoesNotExhaustTheStack) {
    test::TempDir dir;
    fs::Path deep = dir / "Deep.vst3";
    constexpr int kLevels = 1000;
    std::string relative = test::deep_relative_path(kLevels);
    ASSERT_TRUE(fs::create_dirs(deep / relative));
    write_file(deep / relative / "x", "MODULE");
    IoResult<std::string> digest;
    // Only the hashing runs on the small stack; the setup and the comparison do not.
    test::run_on_small_stack([&] { digest = hash_plugin_sha256(deep); });
    ASSERT_TRUE(digest) << io_error_text(digest.error());
    Sha256 expected;
    // A thousand folder names, then the file name and its content, run together without
    // separators.
    for (int i = 0; i < kLevels; ++i) expected.update("d");
    expected.update("xMODULE");
    EXPECT_EQ(*digest, expected.finish_hex());
}

TEST(PluginDigest, ReadFailureIsReported) {
    test::TempDir dir;
    write_file(dir / "Bad.vst3" / "m", "MODULE");
    // Only reads fail, so the bundle is still listed and its file opened before the error occurs.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Read) return make_windows_io_error(32, "The process cannot access the file");
        return std::nullopt;
    });
    auto digest = hash_plugin_sha256(dir / "Bad.vst3");
    // Cleared ahead of the assertions, since a failing ASSERT would return with the hook still
    // set.
    fs::set_fault_hook({});
    ASSERT_FALSE(digest);
    EXPECT_EQ(io_error_text(digest.error()), "The process cannot access the file (os error 32)");
}

}  // namespace
}  // namespace kb::scanner
