/*
 * Builds plug-in folders on disk, scans them and checks which entries come back, with format,
 * architecture, digests, size, name and path. The main tree from build_fixture is paired with the
 * table in expected_fixture by path below the scanned root, so the two must be changed together.
 * For single files the architecture comes from the executable header and then from hints in the
 * path; for bundles it comes from their inner folder names, with the path hints as a fallback.
 * Other tests cover order, links, unreachable names, deep trees and errors, where one unreadable
 * plug-in fails the whole scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/name_rules.hpp"
#include "platform/sha256.hpp"
#include "scanner/pe_fixture.hpp"
#include "scanner/pe_header.hpp"
#include "scanner/plugin_digest.hpp"
#include "scanner/plugin_scanner.hpp"
#include "scanner/small_stack.hpp"
#include "support/literal_names.hpp"
#include "support/temp_dir.hpp"

namespace kb::scanner {
namespace {

using test::pe_image;
using test::write_file;

// What the table states for one entry. It records only whether a module digest is present; the
// digest values are checked in a separate test.
struct Expected {
    PluginFormat format;
    Architecture architecture;
    bool has_module_digest;
    std::string display_name;
};

// A plug-in tree with every machine value, damaged headers, path hints, bundles with one and
// two modules, links and odd names.
void build_fixture(const fs::Path& root) {
    write_file(root / "machines" / "I386.dll", pe_image(kMachineI386));
    write_file(root / "machines" / "Amd64.vst3", pe_image(kMachineAmd64));
    write_file(root / "machines" / "Arm64.clap", pe_image(kMachineArm64));
    // Arm64EC has its own machine value but is reported as plain Arm64.
    write_file(root / "machines" / "Arm64Ec.dll", pe_image(kMachineArm64Ec));
    // The header is well formed, but its machine value maps to no known architecture, so the
    // result is Unknown.
    write_file(root / "machines" / "Itanium.dll", pe_image(0x0200));
    // This file and the next have no usable header and no hint in their path. They are still
    // listed, as Unknown, because the extension alone makes a file a plug-in.
    write_file(root / "machines" / "Short.dll", "MZ");
    write_file(root / "machines" / "NoPe.dll", std::string(200, 'M'));
    // The header wins over the hints of its path.
    write_file(root / "x86 32bit" / "Header64.dll", pe_image(kMachineAmd64));
    // With no header to read, the x86 in the folder name decides.
    write_file(root / "Program Files (x86)" / "Damaged.dll", "not an executable");
    // x64 on its own is not taken as a hint, so this one stays Unknown.
    write_file(root / "x64" / "OnlyX64Hint.dll", "");
    write_file(root / "My 64-bit" / "Hyphen.clap", "");
    // Hints ignore case: ARM64 in capitals counts.
    write_file(root / "ARM64 Tools" / "Arm.vst3", "");
    write_file(root / "old 32-bit" / "Old.dll", "");
    write_file(root / "x86_64 build" / "Both.dll", "");  // x86_64 before x86

    // Extensions are compared without regard to case, and the display name drops them in any
    // spelling.
    write_file(root / "names" / "Upper.DLL", pe_image(kMachineAmd64));
    write_file(root / "names" / "Mixed.Vst3", pe_image(kMachineAmd64));
    // Only the last extension counts, so .bak makes this no plug-in. The next two are passed over
    // as well: one has no extension, and in the other the leading dot belongs to the name.
    write_file(root / "names" / "Plugin.dll.bak", pe_image(kMachineAmd64));
    write_file(root / "names" / "Plugin", pe_image(kMachineAmd64));
    write_file(root / "names" / ".dll", pe_image(kMachineAmd64));
    // Only the last extension is removed, which leaves A.b as the display name.
    write_file(root / "names" / "A.b.dll", pe_image(kMachineAmd64));
    write_file(fs::entry_path(root / "names", "Ünïcode Plug.dll"), pe_image(kMachineAmd64));
#ifndef _WIN32
    // Names that are not text: a Windows name is UTF-16, never bytes.
    write_file(root / "names" / "bad\xff.dll", pe_image(kMachineAmd64));
    // Here the extension itself is not text, so it matches no format and the file is left out. In
    // the file before it only the stem is damaged, so that one is listed under a substitute name.
    write_file(root / "names" / "ext.d\xffll", pe_image(kMachineAmd64));
#endif
    // A folder ending in .dll is not a bundle. It is walked like any other folder, and the plug-in
    // inside is listed by itself.
    write_file(root / "names" / "Suite.dll" / "Inner.clap", pe_image(kMachineI386));

    // Bundle modules here are plain text and not executables, so the architecture can only come
    // from the name of the folder that holds them. The inner .vst3 is part of the bundle and gets
    // no entry of its own.
    write_file(root / "bundles" / "One.vst3" / "Contents" / "x86_64-win" / "One.vst3", "ONE-MODULE");
    write_file(root / "bundles" / "One.vst3" / "Contents" / "Resources" / "moduleinfo.json", "{}");
    // Two modules in one architecture folder: X64 is still known, but no single module can be
    // chosen, so there is no module digest.
    write_file(root / "bundles" / "Two.vst3" / "Contents" / "x86_64-win" / "A.vst3", "A");
    write_file(root / "bundles" / "Two.vst3" / "Contents" / "x86_64-win" / "B.vst3", "B");
    // With both folders present the 64-bit one wins, for the architecture and for the module
    // digest. The bundle's extension is in capitals, which must not matter.
    write_file(root / "bundles" / "Pair.VST3" / "Contents" / "x86_64-win" / "Pair.vst3", "PAIR-64");
    write_file(root / "bundles" / "Pair.VST3" / "Contents" / "x86-win" / "Pair.vst3", "PAIR-32");
    // Folder names inside a bundle ignore case as well, and arm64ec again counts as Arm64.
    write_file(root / "bundles" / "Ec.clap" / "Contents" / "ARM64EC-WIN" / "Ec.clap", "EC-MODULE");
    // Has no architecture folder and no hint in its path, so it is Unknown without a module
    // digest.
    write_file(root / "bundles" / "Plain.vst3" / "Contents" / "Resources" / "r.txt", "r");
    write_file(root / "bundles" / "X86.clap" / "Contents" / "x86-win" / "X86.clap", "X86-MODULE");
    // The hint in the parent folder supplies X64, but there is no module to hash.
    write_file(root / "bundles" / "64bit" / "Hinted.vst3" / "Contents" / "Resources" / "r.txt", "r");

    // Links are skipped as plug-ins and as folders to walk into.
    write_file(root / "elsewhere" / "Target.dll", pe_image(kMachineAmd64));
    ASSERT_TRUE(fs::create_dirs(root / "links"));
    ASSERT_TRUE(fs::create_symlink(root / "elsewhere" / "Target.dll", root / "links" / "LinkedFile.dll"));
    ASSERT_TRUE(fs::create_symlink(root / "elsewhere", root / "links" / "LinkedFolder"));
    ASSERT_TRUE(fs::create_symlink(root / "bundles" / "One.vst3", root / "links" / "LinkedBundle.vst3"));
}

// The entry's path below `root`, its separators written '/'.
std::string below(const std::string& path, const fs::Path& root) {
    // The added 1 skips the separator after the root: with root /t/library, /t/library/x64/A.dll
    // becomes x64/A.dll. The path must lie below the root, and the root text must not end in a
    // separator.
    std::string rest = path.substr(test::text_of(root).size() + 1);
    std::replace(rest.begin(), rest.end(), static_cast<char>(fs::Path::preferred_separator), '/');
    return rest;
}

// The cast gives one narrow character even where the path type uses wide ones.
const std::string kSeparator(1, static_cast<char>(fs::Path::preferred_separator));

const std::map<std::string, Expected>& expected_fixture() {
    using enum PluginFormat;
    // Built on first use and then shared by later calls. Files that exist on disk but must not be
    // listed have no key here: Plugin.dll.bak, Plugin, .dll, the name with a damaged extension and
    // the three links.
    static const std::map<std::string, Expected> expected = {
        {"machines/I386.dll", {Vst2, Architecture::X86, false, "I386"}},
        {"machines/Amd64.vst3", {Vst3, Architecture::X64, false, "Amd64"}},
        {"machines/Arm64.clap", {Clap, Architecture::Arm64, false, "Arm64"}},
        {"machines/Arm64Ec.dll", {Vst2, Architecture::Arm64, false, "Arm64Ec"}},
        {"machines/Itanium.dll", {Vst2, Architecture::Unknown, false, "Itanium"}},
        {"machines/Short.dll", {Vst2, Architecture::Unknown, false, "Short"}},
        {"machines/NoPe.dll", {Vst2, Architecture::Unknown, false, "NoPe"}},
        {"x86 32bit/Header64.dll", {Vst2, Architecture::X64, false, "Header64"}},
        {"Program Files (x86)/Damaged.dll", {Vst2, Architecture::X86, false, "Damaged"}},
        {"x64/OnlyX64Hint.dll", {Vst2, Architecture::Unknown, false, "OnlyX64Hint"}},
        {"My 64-bit/Hyphen.clap", {Clap, Architecture::X64, false, "Hyphen"}},
        {"ARM64 Tools/Arm.vst3", {Vst3, Architecture::Arm64, false, "Arm"}},
        {"old 32-bit/Old.dll", {Vst2, Architecture::X86, false, "Old"}},
        {"x86_64 build/Both.dll", {Vst2, Architecture::X64, false, "Both"}},
        {"names/Upper.DLL", {Vst2, Architecture::X64, false, "Upper"}},
        {"names/Mixed.Vst3", {Vst3, Architecture::X64, false, "Mixed"}},
        {"names/A.b.dll", {Vst2, Architecture::X64, false, "A.b"}},
        {"names/Ünïcode Plug.dll", {Vst2, Architecture::X64, false, "Ünïcode Plug"}},
#ifndef _WIN32
        {"names/bad\xff.dll", {Vst2, Architecture::X64, false, "Unknown plugin"}},
#endif
        {"names/Suite.dll/Inner.clap", {Clap, Architecture::X86, false, "Inner"}},
        {"bundles/One.vst3", {Vst3, Architecture::X64, true, "One"}},
        {"bundles/Two.vst3", {Vst3, Architecture::X64, false, "Two"}},
        {"bundles/Pair.VST3", {Vst3, Architecture::X64, true, "Pair"}},
        {"bundles/Ec.clap", {Clap, Architecture::Arm64, true, "Ec"}},
        {"bundles/Plain.vst3", {Vst3, Architecture::Unknown, false, "Plain"}},
        {"bundles/X86.clap", {Clap, Architecture::X86, true, "X86"}},
        {"bundles/64bit/Hinted.vst3", {Vst3, Architecture::X64, false, "Hinted"}},
        {"elsewhere/Target.dll", {Vst2, Architecture::X64, false, "Target"}},
    };
    return expected;
}

TEST(PluginScanner, FixtureTreeIsIdentifiedEntryByEntry) {
    test::TempDir dir;
    fs::Path root = dir / "library";
    build_fixture(root);
    auto scanned = scan_plugin_folder(test::text_of(root));
    ASSERT_TRUE(scanned) << describe_scan_error(scanned.error());

    const auto& expected = expected_fixture();
    // Equal counts, together with a table match for each entry below, show that nothing expected
    // is missing. It has to be an ASSERT, or the loop could pass over too short a result.
    ASSERT_EQ(scanned->size(), expected.size());
    for (const auto& entry : *scanned) {
        std::string relative = below(entry.path, root);
        auto it = expected.find(relative);
        ASSERT_NE(it, expected.end()) << "unexpected entry " << relative;
        const Expected& want = it->second;
        EXPECT_EQ(entry.format, want.format) << relative;
        EXPECT_EQ(entry.architecture, want.architecture) << relative;
        EXPECT_EQ(entry.module_sha256.has_value(), want.has_module_digest) << relative;
        EXPECT_EQ(entry.display_name, want.display_name) << relative;
        EXPECT_EQ(entry.status, "recognized");
        EXPECT_EQ(entry.sha256.size(), 64u);
        // Scanning only identifies files. The catalog, match and release fields must stay empty at
        // this stage.
        EXPECT_FALSE(entry.catalog_id || entry.catalog_name || entry.match_method || entry.installed_version ||
                     entry.release_id);
    }
}

TEST(PluginScanner, DigestsAndSizesOfFilesAndBundles) {
    test::TempDir dir;
    fs::Path root = dir / "library";
    build_fixture(root);
    auto scanned = scan_plugin_folder(test::text_of(root));
    ASSERT_TRUE(scanned);
    // Keyed by relative path for direct lookup; at() throws for a missing key, which fails the
    // test.
    std::map<std::string, PluginEntry> by_path;
    for (auto& entry : *scanned) by_path[below(entry.path, root)] = entry;

    const auto& i386 = by_path.at("machines/I386.dll");
    // A single file is hashed over its plain bytes, without its name, unlike a bundle.
    EXPECT_EQ(i386.sha256, sha256_hex(pe_image(kMachineI386)));
    EXPECT_EQ(i386.file_size, pe_image(kMachineI386).size());

    const auto& one = by_path.at("bundles/One.vst3");
    EXPECT_EQ(one.module_sha256, sha256_hex("ONE-MODULE"));
    // The order in which the tree is hashed: Resources comes before x86_64-win because capitals
    // have smaller byte values, and the bundle's own name is not part of it.
    EXPECT_EQ(one.sha256, sha256_hex("Contents"
                                    "Resources"
                                    "moduleinfo.json"
                                    "{}"
                                    "x86_64-win"
                                    "One.vst3"
                                    "ONE-MODULE"));
    // A bundle's size is the sum of its file contents, here 10 + 2 = 12 bytes; names add nothing.
    EXPECT_EQ(one.file_size, std::string("ONE-MODULE{}").size());
    // Confirms that the 64-bit module was the one hashed, and not PAIR-32.
    EXPECT_EQ(by_path.at("bundles/Pair.VST3").module_sha256, sha256_hex("PAIR-64"));
    EXPECT_EQ(by_path.at("bundles/Ec.clap").module_sha256, sha256_hex("EC-MODULE"));
    EXPECT_EQ(by_path.at("bundles/X86.clap").module_sha256, sha256_hex("X86-MODULE"));
}

TEST(PluginScanner, PathsJoinTheGivenFolderTextAndSortByComponents) {
    test::TempDir dir;
    write_file(dir / "P" / "a b" / "y.dll", "");
    write_file(dir / "P" / "a" / "x.dll", "");
    write_file(dir / "P" / "B.dll", "");
    write_file(dir / "P" / "a.dll", "");
    // The same folder with and without a final separator must give the same paths, with no doubled
    // separator.
    for (std::string given : {test::text_of(dir / "P"), test::text_of(dir / "P") + kSeparator}) {
        auto scanned = scan_plugin_folder(given);
        ASSERT_TRUE(scanned);
        std::vector<std::string> paths;
        for (const auto& entry : *scanned) paths.push_back(entry.path);
        // Names compare by bytes, so B.dll comes before the lower-case ones and "a b" before
        // a.dll, since a space is smaller than a dot. As plain text, a/x.dll would come last,
        // because the slash is larger than both.
        std::string base = test::text_of(dir / "P") + kSeparator;
        // Component order puts a/x.dll before "a b"/y.dll although plain text order would not.
        EXPECT_EQ(paths, (std::vector<std::string>{base + "B.dll", base + "a" + kSeparator + "x.dll",
                                                   base + "a b" + kSeparator + "y.dll", base + "a.dll"}));
    }
}

TEST(PluginScanner, EmptyOrIgnoredOnlyFolderYieldsNothing) {
    test::TempDir dir;
    ASSERT_TRUE(fs::create_dirs(dir / "empty"));
    write_file(dir / "ignored" / "readme.txt", "x");
    // The subfolder is walked even though nothing in it qualifies.
    write_file(dir / "ignored" / "sub" / "Plugin.dll.bak", "x");
    for (const char* name : {"empty", "ignored"}) {
        auto scanned = scan_plugin_folder(test::text_of(dir / name));
        ASSERT_TRUE(scanned);
        EXPECT_TRUE(scanned->empty()) << name;
    }
}

// A path that does not exist and one that names a file give the same error, which repeats the
// folder text as it was passed in. A plug-in file cannot be scanned by naming it directly.
TEST(PluginScanner, MissingPathOrFileIsNotADirectory) {
    test::TempDir dir;
    write_file(dir / "file.dll", "x");
    for (std::string given : {test::text_of(dir / "absent"), test::text_of(dir / "file.dll")}) {
        auto scanned = scan_plugin_folder(given);
        ASSERT_FALSE(scanned);
        EXPECT_EQ(describe_scan_error(scanned.error()), "scan path is not a directory: " + given);
    }
}

// Links found during the walk are skipped, but the folder the caller names may itself be a link.
// The entry keeps the alias in its path and does not show the resolved target.
TEST(PluginScanner, LinkedScanFolderIsFollowed) {
    test::TempDir dir;
    write_file(dir / "real" / "X.dll", pe_image(kMachineAmd64));
    ASSERT_TRUE(fs::create_symlink(dir / "real", dir / "alias"));
    auto scanned = scan_plugin_folder(test::text_of(dir / "alias"));
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->size(), 1u);
    EXPECT_EQ(scanned->front().path, test::text_of(dir / "alias" / "X.dll"));
}

// Outside a bundle a folder link is skipped, but inside one it is part of the content to be hashed
// and cannot be read as a file. The error ends the scan, so Good.dll is not returned either.
TEST(PluginScanner, BundleWithLinkToFolderFailsTheWholeScan) {
    test::TempDir dir;
    write_file(dir / "lib" / "Good.dll", "");
    ASSERT_TRUE(fs::create_dirs(dir / "lib" / "Bad.vst3"));
    ASSERT_TRUE(fs::create_dirs(dir / "target"));
    ASSERT_TRUE(fs::create_symlink(dir / "target", dir / "lib" / "Bad.vst3" / "sub"));
    auto scanned = scan_plugin_folder(test::text_of(dir / "lib"));
    ASSERT_FALSE(scanned);
    EXPECT_EQ(describe_scan_error(scanned.error()), "scan failed: Is a directory (os error 21)");
}

TEST(PluginScanner, UnreadablePluginFailsTheWholeScan) {
    test::TempDir dir;
    write_file(dir / "lib" / "A.dll", "a");
    write_file(dir / "lib" / "B.dll", "b");
    fs::Path locked = dir / "lib" / "B.dll";
    // Fails the opening of B.dll only, so A.dll stays readable and the failure comes from a single
    // plug-in. The lambda holds its own copy of the path.
    fs::set_fault_hook([locked](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Open && path == locked)
            return make_windows_io_error(32, "The process cannot access the file because it is being used by another process.");
        return std::nullopt;
    });
    auto scanned = scan_plugin_folder(test::text_of(dir / "lib"));
    // Cleared before the assertions, because no fixture does it if one of them returns early.
    fs::set_fault_hook({});
    ASSERT_FALSE(scanned);
    EXPECT_EQ(describe_scan_error(scanned.error()),
              "scan failed: The process cannot access the file because it is being used by another process. (os error 32)");
}

// Where a path reads some names otherwise (a device, a name without its final dot), the items
// so named cannot be reached by their paths: the scan passes over them and lists everything
// else. Elsewhere they are plug-ins and folders like any other.
TEST(PluginScanner, NamesNoPathReachesArePassedOverAndTheRestListed) {
    test::TempDir dir;
    write_file(dir / "lib" / "Good.dll", pe_image(kMachineAmd64));
    write_file(dir / "lib" / "Sub" / "Also.clap", pe_image(kMachineAmd64));
    const fs::Path lib = dir / "lib";
    // Each pair gives the item to remove afterwards and the file to create. Sub is an ordinary
    // folder with one odd item in it, so it needs its own clean-up below.
    const std::vector<std::pair<const char*, const char*>> odd = {
        {"aux", "aux/Hidden.dll"}, {"nul.dll", "nul.dll"},   {"CON.vst3", "CON.vst3/Contents/x86_64-win/CON.vst3"},
        {"Vendor.", "Vendor./V.dll"}, {"Pad ", "Pad /P.dll"}, {"Sub", "Sub/COM1.vst3"},
    };
    // Written by literal name, since an ordinary path might reach something else or drop the final
    // dot or space.
    for (const auto& [top, relative] : odd) test::write_literal_file(lib, relative, pe_image(kMachineAmd64));

    auto scanned = scan_plugin_folder(test::text_of(lib));
    ASSERT_TRUE(scanned) << describe_scan_error(scanned.error());
    std::vector<std::string> names;
    for (const auto& entry : *scanned) names.push_back(entry.display_name);
    // The scan orders entries by path, so the display names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // Where names ignore case, only the two ordinary plug-ins are expected. Elsewhere all eight
    // are, with nul last because lower case sorts after capitals.
    const std::vector<std::string> listed = fs::kNamesIgnoreCase
                                                ? std::vector<std::string>{"Also", "Good"}
                                                : std::vector<std::string>{"Also", "COM1", "CON", "Good", "Hidden", "P", "V", "nul"};
    EXPECT_EQ(names, listed);
    // These items have to be removed by literal name too, because a clean-up through ordinary
    // paths might not reach them.
    for (const auto& [top, relative] : odd)
        if (std::string_view(top) != "Sub") test::remove_literal_tree(lib, top);
    test::remove_literal_tree(lib / "Sub", "COM1.vst3");
}

TEST(PluginScanner, DeepTreeDoesNotExhaustTheStack) {
    test::TempDir dir;
    std::string relative = test::deep_relative_path(1000);
    // The architecture folder lies directly in the bundle, with no Contents level, and is still
    // recognised.
    ASSERT_TRUE(fs::create_dirs(dir / "lib" / relative / "Deep.vst3" / "x86_64-win"));
    auto module = fs::create_or_truncate(dir / "lib" / relative / "Deep.vst3" / "x86_64-win" / "Deep.vst3");
    ASSERT_TRUE(module && module->write_all("m"));
    // Declared outside the lambda so that the result outlives the run on the small stack. The
    // empty list is only a starting value, and the size check below would catch it if the scan
    // never assigned a result.
    std::expected<std::vector<PluginEntry>, ScanError> scanned = std::vector<PluginEntry>{};
    test::run_on_small_stack([&] { scanned = scan_plugin_folder(test::text_of(dir / "lib")); });
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->size(), 1u);
    // Shows that the bundle at the bottom was fully examined, inner folder and module included,
    // and not merely found.
    EXPECT_EQ(scanned->front().architecture, Architecture::X64);
    EXPECT_EQ(scanned->front().module_sha256, sha256_hex("m"));
}

}  // namespace
}  // namespace kb::scanner
