/*
 * Checks how a ZIP is judged before anything is extracted: the role and safety of its entries, the
 * candidate lists, the paths a recipe selects and the overall status. Most tests turn a list of
 * names into a small archive and compare the inspection that comes back; the limit and failure
 * tests use doctored headers or archives made by command-line tools. Unsafe names are findings
 * within a successful inspection, whereas broken limits and unreadable archives fail the whole
 * call with an error text.
 */
#include "archive/zip_inspection.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "archive/zip_reader.hpp"
#include "platform/name_rules.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb::archive {
namespace {

using test::TempDir;
using test::ZipFixtureEntry;
using Names = std::vector<std::string>;

// A trailing slash or backslash makes a folder entry; any other name becomes a file of one byte,
// so the total size equals the number of files.
std::vector<ZipFixtureEntry> entries_named(const Names& names) {
    std::vector<ZipFixtureEntry> entries;
    for (const auto& name : names) {
        bool folder = name.ends_with('/') || name.ends_with('\\');
        entries.push_back(folder ? test::zip_dir(name) : test::zip_file(name, "x"));
    }
    return entries;
}

// A failed inspection is thrown as an exception, which fails the test with the error text and lets
// callers use the result directly. The archive is needed only during the call; the result is
// returned by value.
ArchiveInspection inspect_names(const Names& names, std::optional<Names> recipe = std::nullopt) {
    TempDir dir;
    test::write_zip(dir / "pkg.zip", entries_named(names));
    auto inspection = inspect_zip_archive((dir / "pkg.zip").string(), recipe);
    if (!inspection) throw std::runtime_error(inspection.error());
    return *inspection;
}

// Success is turned into text as well, so one string comparison covers both outcomes and an
// unexpected success shows its status in the failure message.
std::string inspect_error(const std::filesystem::path& path) {
    auto inspection = inspect_zip_archive(path.string(), std::nullopt);
    return inspection ? "inspected: " + inspection->status : inspection.error();
}

// The first entry with this exact path decides, so it does not tell duplicates apart.
std::string role_of(const ArchiveInspection& inspection, const std::string& path) {
    for (const auto& entry : inspection.entries)
        if (entry.archive_path == path) return entry.role + (entry.safe ? "" : " (unsafe)");
    return "missing";
}

TEST(ZipInspection, WorkedExample) {
    const Names names = {
        "Synth/",
        "Synth/Synth.vst3/",
        "Synth/Synth.vst3/Contents/",
        "Synth/Synth.vst3/Contents/x86_64-win/",
        "Synth/Synth.vst3/Contents/x86_64-win/Synth.vst3",
        "Synth/Synth.dll",
        "Synth/Synth.clap",
        "Synth/Presets.instruments/",
        "Synth/Presets.instruments/a.nki",
        "Synth/Manual.pdf",
        "Synth/setup.exe",
        "__MACOSX/Synth/._Synth.dll",
    };
    // The .vst3 folder is the plug-in because a module lies under its Contents/x86_64-win, and
    // that module is then only companion content. The file below __MACOSX ends in .dll but is
    // still no plug-in.
    ArchiveInspection inspection = inspect_names(names);
    const std::pair<const char*, const char*> roles[] = {
        {"Synth/", "directory"},
        {"Synth/Synth.vst3/", "primary-plugin"},
        {"Synth/Synth.vst3/Contents/", "directory"},
        {"Synth/Synth.vst3/Contents/x86_64-win/", "directory"},
        {"Synth/Synth.vst3/Contents/x86_64-win/Synth.vst3", "companion-content"},
        {"Synth/Synth.dll", "primary-plugin"},
        {"Synth/Synth.clap", "primary-plugin"},
        {"Synth/Presets.instruments/", "companion-content"},
        {"Synth/Presets.instruments/a.nki", "companion-content"},
        {"Synth/Manual.pdf", "documentation-or-resource"},
        {"Synth/setup.exe", "installer"},
        {"__MACOSX/Synth/._Synth.dll", "documentation-or-resource"},
    };
    ASSERT_EQ(inspection.entries.size(), names.size());  // nothing synthesised
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(inspection.entries[i].archive_path, roles[i].first);
        EXPECT_EQ(inspection.entries[i].role, roles[i].second) << roles[i].first;
        EXPECT_TRUE(inspection.entries[i].safe);
        EXPECT_EQ(inspection.entries[i].is_directory, names[i].ends_with('/'));
    }
    // Candidates keep the archive's order and spelling, including the slash that marks a folder.
    EXPECT_EQ(inspection.primary_candidates, (Names{"Synth/Synth.vst3/", "Synth/Synth.dll", "Synth/Synth.clap"}));
    EXPECT_EQ(inspection.companion_candidates,
              (Names{"Synth/Synth.vst3/Contents/x86_64-win/Synth.vst3", "Synth/Presets.instruments/",
                     "Synth/Presets.instruments/a.nki"}));
    EXPECT_EQ(inspection.installer_candidates, (Names{"Synth/setup.exe"}));
    EXPECT_TRUE(inspection.unsafe_paths.empty());
    EXPECT_TRUE(inspection.selected_paths.empty());
    EXPECT_EQ(inspection.total_uncompressed_size, 7u);  // seven files of one byte
    EXPECT_EQ(inspection.status, "needs-review");

    // The installer alone held the status back: three primary candidates are fine as long as each
    // is of another format.
    Names without_installer = names;
    std::erase(without_installer, "Synth/setup.exe");
    EXPECT_EQ(inspect_names(without_installer).status, "ready-for-plan");
}

TEST(ZipInspection, BundleRootWithoutFolderEntryIsSynthesised) {
    ArchiveInspection inspection = inspect_names({"Synth.vst3/Contents/x86_64-win/Synth.vst3"});
    ASSERT_EQ(inspection.entries.size(), 2u);
    // The archive's own entry keeps its place and the bundle folder is appended after it, with
    // size 0 because it stands for no stored data.
    EXPECT_EQ(inspection.entries[0].role, "companion-content");
    EXPECT_EQ(inspection.entries[1], (ArchiveEntry{"Synth.vst3/", 0, true, "primary-plugin", true}));
    EXPECT_EQ(inspection.primary_candidates, (Names{"Synth.vst3/"}));
    EXPECT_EQ(inspection.status, "ready-for-plan");

    // With a folder entry in the archive, that entry takes the primary role and nothing is added.
    ArchiveInspection with_folder = inspect_names({"Synth.vst3/", "Synth.vst3/Contents/x86_64-win/Synth.vst3"});
    ASSERT_EQ(with_folder.entries.size(), 2u);
    EXPECT_EQ(with_folder.entries[0].role, "primary-plugin");
    EXPECT_EQ(with_folder.primary_candidates, (Names{"Synth.vst3/"}));

    // Synthesised entries follow the archive's entries in byte order of their keys; the first
    // module entry decides the display path's letter case.
    ArchiveInspection two = inspect_names({"b/Two.vst3/Contents/x86-win/Two.vst3", "A/One.VST3/Contents/x86-win/One.vst3",
                                           "a/one.vst3/Contents/arm64-win/One.vst3", "Readme.txt"});
    // Four entries plus two bundles. "A/One.VST3" and "a/one.vst3" are one bundle with two
    // architectures, shown as first spelled, and it comes before "b/Two.vst3/" although that one
    // stands first in the archive.
    ASSERT_EQ(two.entries.size(), 6u);
    EXPECT_EQ(two.entries[4].archive_path, "A/One.VST3/");
    EXPECT_EQ(two.entries[5].archive_path, "b/Two.vst3/");
    EXPECT_EQ(two.primary_candidates, (Names{"A/One.VST3/", "b/Two.vst3/"}));
    EXPECT_EQ(two.status, "needs-review");  // two VST3 candidates
}

// One archive and what must come of it. The selected paths are expected in the archive's spelling,
// not the recipe's: "synth.vst3" selects "Synth.VST3/".
struct StatusCase {
    const char* label;
    Names names;
    std::optional<Names> recipe;
    const char* status;
    Names primary;
    Names selected;
};

TEST(ZipInspection, RolesRecipesAndStatus) {
    // Without a recipe, an archive is ready when it has a plug-in, no format twice and no
    // installer. A recipe can settle a doubled format: naming "Synth x64.dll" alone makes the pair
    // ready. Each recipe path must be found, though: with "Missing.dll" added, the first file
    // stays selected but the status falls back to needs-review. A refused path such as "../x.dll"
    // goes further and clears the selection. Primary candidates stay the same whatever the recipe
    // says.
    const StatusCase cases[] = {
        {"two architectures, one bundle",
         {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "Synth.vst3/Contents/arm64-win/Synth.vst3"},
         std::nullopt, "ready-for-plan", {"Synth.vst3/"}, {}},
        {"unknown architecture folder makes no bundle",
         {"Synth.vst3/", "Synth.vst3/Contents/x64/Synth.vst3"}, std::nullopt, "needs-review", {}, {}},
        {"two formats", {"Synth.dll", "Synth.clap"}, std::nullopt, "ready-for-plan", {"Synth.dll", "Synth.clap"}, {}},
        {"one format twice", {"Synth x64.dll", "Synth x86.dll"}, std::nullopt, "needs-review",
         {"Synth x64.dll", "Synth x86.dll"}, {}},
        {"clap folder with its file", {"Synth.clap/", "Synth.clap/Synth.clap"}, std::nullopt, "ready-for-plan",
         {"Synth.clap/"}, {}},
        {"single-file vst3", {"Synth.vst3"}, std::nullopt, "ready-for-plan", {"Synth.vst3"}, {}},
        {"metadata never primary", {"__MACOSX/Plugin.dll", "._Plugin.dll"}, std::nullopt, "needs-review", {}, {}},
        {"no plug-in at all", {"Readme.txt", "Docs/"}, std::nullopt, "needs-review", {}, {}},
        {"installer beats a matching recipe", {"Synth.dll", "setup.msi"}, Names{"Synth.dll"}, "needs-review",
         {"Synth.dll"}, {"Synth.dll"}},
        {"recipe picks one of two", {"Synth x64.dll", "Synth x86.dll"}, Names{"Synth x64.dll"}, "ready-for-plan",
         {"Synth x64.dll", "Synth x86.dll"}, {"Synth x64.dll"}},
        {"recipe names a missing file", {"Synth x64.dll", "Synth x86.dll"}, Names{"Synth x64.dll", "Missing.dll"},
         "needs-review", {"Synth x64.dll", "Synth x86.dll"}, {"Synth x64.dll"}},
        {"refused recipe path selects nothing", {"Synth x64.dll", "Synth x86.dll"}, Names{"../x.dll", "Synth x64.dll"},
         "needs-review", {"Synth x64.dll", "Synth x86.dll"}, {}},
        {"recipe of documentation only", {"Synth.dll", "Manual.pdf"}, Names{"Manual.pdf"}, "needs-review",
         {"Synth.dll"}, {"Manual.pdf"}},
        {"recipe ignores case and trailing slash",
         {"Synth.VST3/", "Synth.VST3/Contents/x86_64-win/Synth.vst3", "Other.dll"}, Names{"synth.vst3"},
         "ready-for-plan", {"Synth.VST3/", "Other.dll"}, {"Synth.VST3/"}},
        {"recipe names a bundle module",
         {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "Other.dll"}, Names{"Synth.vst3\\Contents\\x86_64-win\\Synth.vst3"},
         "ready-for-plan", {"Synth.vst3/", "Other.dll"}, {"Synth.vst3/Contents/x86_64-win/Synth.vst3"}},
        {"recipe selects a synthesised bundle", {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "Other.dll"},
         Names{"Synth.vst3/"}, "ready-for-plan", {"Synth.vst3/", "Other.dll"}, {"Synth.vst3/"}},
        {"empty recipe is no recipe", {"Synth.dll"}, Names{}, "ready-for-plan", {"Synth.dll"}, {}},
        {"unsafe entry wins", {"Synth.dll", "../evil.dll"}, Names{"Synth.dll"}, "unsafe-paths", {"Synth.dll"},
         {"Synth.dll"}},
    };
    for (const auto& c : cases) {
        ArchiveInspection inspection = inspect_names(c.names, c.recipe);
        EXPECT_EQ(inspection.status, c.status) << c.label;
        EXPECT_EQ(inspection.primary_candidates, c.primary) << c.label;
        EXPECT_EQ(inspection.selected_paths, c.selected) << c.label;
    }
}

TEST(ZipInspection, UnsafeEntriesAreListedNotFailed) {
    // One name for each kind of refusal: a step to the parent, a root with either slash, a drive
    // prefix, a trailing dot, a forbidden character and a trailing space. The last name is the
    // good one, which the checks below rely on.
    const Names names = {"a/../b.dll", "/x.dll", "\\x.dll", "C:x.dll", "x.dll.", "bad|name.dll", "name .dll ",
                         "Good.dll"};
    ArchiveInspection inspection = inspect_names(names);
    EXPECT_EQ(inspection.unsafe_paths, Names(names.begin(), names.end() - 1));
    EXPECT_EQ(inspection.status, "unsafe-paths");
    // The bound i + 1 leaves out the good name at the end. A refused name loses its plug-in role,
    // so it can't turn up as a candidate even when it ends in .dll.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        EXPECT_FALSE(inspection.entries[i].safe) << names[i];
        EXPECT_EQ(inspection.entries[i].role, "documentation-or-resource") << names[i];
    }
    EXPECT_TRUE(inspection.entries.back().safe);
    EXPECT_EQ(inspection.primary_candidates, (Names{"Good.dll"}));

    // A file named like a bundle root cannot be written beside the bundle folder.
    ArchiveInspection clash = inspect_names({"Synth.vst3", "Synth.vst3/Contents/x86_64-win/Synth.vst3"});
    // The name itself is valid here, so the entry keeps its primary role and only its safe flag is
    // taken away. The bundle folder is synthesised, yet it still counts for the clash.
    EXPECT_EQ(role_of(clash, "Synth.vst3"), "primary-plugin (unsafe)");
    EXPECT_EQ(clash.unsafe_paths, (Names{"Synth.vst3"}));
    EXPECT_EQ(clash.status, "unsafe-paths");
}

// Names made for Windows keep its grammar everywhere: a device name in any folder, with any
// extension, is refused on every platform.
TEST(ZipInspection, DeviceNamesInAnyFolderAreUnsafe) {
    // These cover lower and mixed case, the superscript one that Windows treats as a digit after
    // COM, a device as a folder in the middle of a path, a space before the extension and a name
    // without any extension.
    const Names devices = {"nul.dll", "LPT9.vst3", "CONOUT$.dll", "COM\xC2\xB9.dll", "sub/CON/x.dll",
                           "sub/aux/y.dll", "Prn .txt", "conin$"};
    // Near misses that must pass: a device name counts only as the whole part before the
    // extension, and the port digit has to be one from 1 to 9.
    const Names plain = {"Good.dll", "CONSOLE.dll", "COM0.dll", "LPT10.dll", "nullx.dll", "sub/Aux1/z.dll"};
    Names names = devices;
    names.insert(names.end(), plain.begin(), plain.end());
    ArchiveInspection inspection = inspect_names(names);
    // The devices were put first, so the list must match them in order and hold none of the plain
    // names.
    EXPECT_EQ(inspection.unsafe_paths, devices);
    EXPECT_EQ(inspection.status, "unsafe-paths");
}

// Two entries that would land on one file: extracted, the second would take the first one's
// place, and installing the first name would put the second entry's bytes on disk. Names that
// differ in ASCII case only are one entry by the archive key on every platform; other letters
// match where the file system ignores case.
TEST(ZipInspection, EntriesThatLandOnOneFileAreUnsafe) {
    // Each clash marks both entries, since neither can be told to be the right one. Repeated
    // folders are harmless because they merge, but a folder and a file of one name are not. The
    // last pair, the small and the capital sharp s, stays apart even where case is ignored.
    const struct {
        Names names;
        Names unsafe_everywhere;
        Names unsafe_where_case_is_ignored;
    } cases[] = {
        {{"Synth.vst3/Contents/x86_64-win/Synth.vst3", "SYNTH.VST3/Contents/x86_64-win/synth.vst3"},
         {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "SYNTH.VST3/Contents/x86_64-win/synth.vst3"},
         {}},
        {{"a.dll", "Good.dll", "a.dll"}, {"a.dll", "a.dll"}, {}},
        {{"Docs/", "DOCS/", "docs/a.txt", "Good.dll"}, {}, {}},
        {{"Dir/", "dir", "Good.dll"}, {"Dir/", "dir"}, {}},
        {{"\xC3\x89.dll", "\xC3\xA9.dll"}, {}, {"\xC3\x89.dll", "\xC3\xA9.dll"}},
        {{"\xCE\xA3.dll", "\xCF\x83.dll"}, {}, {"\xCE\xA3.dll", "\xCF\x83.dll"}},
        {{"\xC3\x9F.dll", "\xE1\xBA\x9E.dll"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        ArchiveInspection inspection = inspect_names(c.names);
        // An empty third list means that ignoring case changes nothing, not that nothing is
        // unsafe; the first two clashes therefore fall back to the list that holds everywhere.
        const Names& unsafe = fs::kNamesIgnoreCase && !c.unsafe_where_case_is_ignored.empty()
                                  ? c.unsafe_where_case_is_ignored
                                  : c.unsafe_everywhere;
        EXPECT_EQ(inspection.unsafe_paths, unsafe);
        // The status must agree with the list in both directions: unsafe-paths when something is
        // listed, and some other status when nothing is.
        EXPECT_EQ(inspection.status == "unsafe-paths", !unsafe.empty()) << inspection.status;
    }
}

TEST(ZipInspection, SymbolicLinkEntryIsUnsafe) {
    TempDir dir;
    test::write_file(dir / "pkg/Plugin.dll", "dll");
    // The -y option stores the link as a link; without it zip would pack a copy of Plugin.dll and
    // there would be nothing to find. The link is refused even though its target lies in the same
    // archive.
    test::run_tool(dir.path(), "ln -s Plugin.dll pkg/Link.dll && zip -q -y -r pkg.zip pkg");
    auto inspection = inspect_zip_archive((dir / "pkg.zip").string(), std::nullopt);
    ASSERT_TRUE(inspection) << inspection.error();
    EXPECT_EQ(inspection->unsafe_paths, (Names{"pkg/Link.dll"}));
    EXPECT_EQ(inspection->status, "unsafe-paths");
}

TEST(ZipInspection, NulInsideANameMakesTheEntryUnsafe) {
    // The length is given because a plain literal would end at the NUL: 10 characters, the NUL and
    // 4 more make 15. The full name must come back, not the part that looks like a .dll.
    const std::string name("Plugin.dll\0.txt", 15);
    ArchiveInspection inspection = inspect_names({name});
    EXPECT_EQ(inspection.unsafe_paths, (Names{name}));
}

// ---- Limits at their edges ----------------------------------------------------------------

TEST(ZipInspectionLimits, TwentyThousandEntriesPassOneMoreFails) {
    TempDir dir;
    std::vector<ZipFixtureEntry> entries;
    // Empty files with distinct names keep the sizes at zero, so only the entry count can trip a
    // limit.
    for (int i = 0; i < 20000; ++i) entries.push_back(test::zip_file("f" + std::to_string(i) + ".txt", ""));
    test::write_zip(dir / "20000.zip", entries);
    // The same list with one entry more, so the two archives differ in nothing but the count.
    entries.push_back(test::zip_file("one-more.txt", ""));
    test::write_zip(dir / "20001.zip", entries);

    auto inspection = inspect_zip_archive((dir / "20000.zip").string(), std::nullopt);
    ASSERT_TRUE(inspection) << inspection.error();
    EXPECT_EQ(inspection->entries.size(), 20000u);
    EXPECT_EQ(inspect_error(dir / "20001.zip"), "ZIP contains more than 20000 entries.");
}

// A deflate entry whose declared size the inspection believes; its data is never decoded.
ZipFixtureEntry declared(std::string name, std::uint64_t size, std::size_t compressed) {
    // Method 8 is deflate. The declared size and the stored bytes are set apart from each other,
    // which lets a small file claim gigabytes.
    ZipFixtureEntry e = test::zip_file(std::move(name), "", 8);
    // Filler that is no real deflate stream; only its length matters, as the divisor of the
    // compression ratio.
    e.compressed = std::string(compressed, '\x5a');
    e.declared_size = size;
    return e;
}

TEST(ZipInspectionLimits, DeclaredSizesMayAddUpToExactlyTwoGibibytes) {
    TempDir dir;
    // The division leaves a remainder of 2, so the third entry declares 715,827,884 bytes to reach
    // the limit exactly. With 720,000 compressed bytes each, the ratio is about 994, which keeps
    // the ratio limit of 1000 out of this test.
    const std::uint64_t third = 2147483648ull / 3;  // 715,827,882
    std::vector<ZipFixtureEntry> exact{declared("a.bin", third, 720000), declared("b.bin", third, 720000),
                                       declared("c.bin", 2147483648ull - 2 * third, 720000)};
    test::write_zip(dir / "exact.zip", exact);
    std::vector<ZipFixtureEntry> over = exact;
    // One declared byte more is enough to be refused.
    over.push_back(declared("d.bin", 1, 1));
    test::write_zip(dir / "over.zip", over);

    auto inspection = inspect_zip_archive((dir / "exact.zip").string(), std::nullopt);
    ASSERT_TRUE(inspection) << inspection.error();
    EXPECT_EQ(inspection->total_uncompressed_size, 2147483648ull);
    EXPECT_EQ(inspect_error(dir / "over.zip"), "ZIP expands beyond the 2 GB safety limit.");
}

TEST(ZipInspectionLimits, CompressionRatioOfOneThousandIsTheLast) {
    struct Case {
        std::uint64_t size;
        std::size_t compressed;
        bool refused;
    };
    // The ratio behaves as a whole-number quotient: 1,000,999 / 1000 still gives 1000 and passes,
    // while 1,001,000 / 1000 gives 1001 and is refused.
    const Case cases[] = {
        {1000000, 1000, false},
        {1000999, 1000, false},
        {1001000, 1000, true},
        {5, 0, false},  // an entry compressed to nothing is never tested
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::write_zip(dir / "ratio.zip", {declared("big.bin", c.size, c.compressed)});
        // An accepted archive ends as needs-review because big.bin is no plug-in.
        EXPECT_EQ(inspect_error(dir / "ratio.zip"),
                  c.refused ? "ZIP entry has an unsafe compression ratio: big.bin" : "inspected: needs-review")
            << c.size << "/" << c.compressed;
    }
}

// ---- Failures -----------------------------------------------------------------------------

TEST(ZipInspection, FailuresBeginWithTheirFixedWords) {
    TempDir dir;
    test::write_file(dir / "text.zip", "not a zip archive");
    test::write_file(dir / "content.bin", test::sample_content(5000));
    // Encryption and an unsupported method are produced by a real archiver, so the headers are the
    // ones such files carry in practice.
    test::run_tool(dir.path(), "7zz a -tzip -pSecret -mem=AES256 aes.zip content.bin >/dev/null");
    test::run_tool(dir.path(), "7zz a -tzip -mm=PPMd ppmd.zip content.bin >/dev/null");
    ZipFixtureEntry renamed = test::zip_file("good.dll", "x");
    // The central directory still says good.dll while the local header says evil.dll, so the two
    // places would name one entry differently.
    renamed.local_name_override = "evil.dll";
    test::write_zip(dir / "local.zip", {renamed});

    // The opening words tell the stage: opening the file, reading the archive's structure, or
    // looking at a single entry. The system's own message varies by platform and is therefore
    // built by a helper.
    EXPECT_EQ(inspect_error(dir / "missing.zip"), "Could not open archive: " + test::os_error_text(ENOENT, 2));
    EXPECT_EQ(inspect_error(dir / "text.zip"), "Could not read ZIP: invalid Zip archive: could not find central directory end");
    EXPECT_EQ(inspect_error(dir / "aes.zip"),
              "Could not inspect ZIP entry: unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(inspect_error(dir / "ppmd.zip"),
              "Could not inspect ZIP entry: unsupported Zip archive: Compression method not supported");
    EXPECT_EQ(inspect_error(dir / "local.zip"),
              "Could not inspect ZIP entry: invalid Zip archive: local file header does not match the central "
              "directory (name)");
}

TEST(ZipInspection, OverlappingEntriesMakeAnUnreadableArchive) {
    TempDir dir;
    ZipFixtureEntry again = test::zip_file("again.dll", "x", 8);
    // Both directory entries point at the local header of entry 0, so the same stored data would
    // be unpacked twice. This counts against the archive as a whole and is reported as an overlap,
    // not as a mismatch of names.
    again.same_local_header_as = 0;
    test::write_zip(dir / "bomb.zip", {test::zip_file("first.dll", "x", 8), again});
    EXPECT_EQ(inspect_error(dir / "bomb.zip"), "Could not read ZIP: invalid Zip archive: entries first.dll and again.dll overlap");
}

}  // namespace
}  // namespace kb::archive
