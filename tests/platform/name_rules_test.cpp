#include "platform/name_rules.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb::fs {
namespace {

// Where a case matches only on a file system that ignores letter case.
enum class Same { Always, WhereCaseIsIgnored, Never };

bool expected(Same same) { return same == Same::Always || (same == Same::WhereCaseIsIgnored && kNamesIgnoreCase); }

struct Case {
    const char* a;
    const char* b;
    Same same;
};

TEST(NameRules, PathTextsCompareByComponentsAndNamesAsTheFileSystemDoes) {
    const Case cases[] = {
        {"C:\\VST3\\Synth.dll", "C:\\VST3\\Synth.dll", Same::Always},
        {"C:\\VST3\\Synth.dll", "C:/VST3/Synth.dll", Same::Always},
        {"C:\\VST3\\\\Synth.dll\\", "C:\\VST3\\.\\Synth.dll", Same::Always},
        {"/home/u/VST3/a/b.dll", "/home/u/VST3/a\\b.dll", Same::Always},
        {"\\\\server\\share\\x", "//server/share/x", Same::Always},
        {"C:\\VST3\\Synth.dll", "c:\\VST3\\Synth.dll", Same::WhereCaseIsIgnored},
        {"C:\\VST3\\Synth.dll", "C:\\vst3\\Synth.dll", Same::WhereCaseIsIgnored},
        {"c:\\X\\VST/Shared/Runtime.dll", "C:\\X\\VST/shared/runtime.dll", Same::WhereCaseIsIgnored},
        {"\\\\Server\\Share\\x", "\\\\server\\share\\X", Same::WhereCaseIsIgnored},
        {"/home/u/\xC3\x89t\xC3\xA9.dll", "/home/u/\xC3\xA9T\xC3\x89.dll", Same::WhereCaseIsIgnored},
        {"C:\\VST3\\Synth.dll", "\\\\?\\C:\\VST3\\Synth.dll", Same::Never},
        {"C:VST3\\Synth.dll", "C:\\VST3\\Synth.dll", Same::Never},
        {"/home/u/VST3/../b.dll", "/home/u/b.dll", Same::Never},
        {"/home/u/VST3", "/home/u/VST3/x", Same::Never},
        {"a/b", "/a/b", Same::Never},
        {"C:\\VST3\\Synth.dll", "C:\\VST3\\Synth.dl", Same::Never},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path_text(c.a, c.b), expected(c.same)) << c.a << " vs " << c.b;
        EXPECT_EQ(same_path_text(c.b, c.a), expected(c.same)) << c.b << " vs " << c.a;
    }
}

// NTFS upper-cases one UTF-16 unit at a time by the simple mapping: no full case folding, no
// final-sigma context (a word-final capital sigma matches a small medial one).
TEST(NameRules, NamesMatchAsNtfsMatchesThemNotByUnicodesFullMapping) {
    const Case cases[] = {
        {"Synth.vst3", "Synth.vst3", Same::Always},
        {"Synth.vst3", "SYNTH.VST3", Same::WhereCaseIsIgnored},
        {"\xC3\x84", "\xC3\xA4", Same::WhereCaseIsIgnored},                           // Ä ä
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", Same::WhereCaseIsIgnored},  // ΟΔΟΣ οδοσ
        {"\xC3\x9F", "\xE1\xBA\x9E", Same::Never},                                    // ß ẞ
        {"stra\xC3\x9F" "e", "STRASSE", Same::Never},                                 // straße STRASSE
        {"\xEF\xAC\x81", "fi", Same::Never},                                          // ﬁ fi
        {"a", "b", Same::Never},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_name(c.a, c.b), expected(c.same)) << c.a << " vs " << c.b;
        EXPECT_EQ(name_key(c.a) == name_key(c.b), expected(c.same)) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(name_key("bad\xFF"), "bad\xFF");
}

TEST(NameRules, NamesThePathsOfTheSystemCannotReachAsWritten) {
    const char* misread[] = {"Vendor.", "VST3 ", "VST3. .", "CON", "nul.dll", "LPT9.vst3", "CONOUT$.dll",
                             "COM\xC2\xB9.dll", "aux", "Prn.txt"};
    const char* plain[] = {"Vendor", ".", "..", "", "CONSOLE", "COM0.dll", "LPT10", "nullx.dll", ".hidden",
                           "COM\xC2\xB4.dll"};
    for (const char* name : misread) EXPECT_EQ(is_misread_name(name), kNamesIgnoreCase) << name;
    for (const char* name : plain) EXPECT_FALSE(is_misread_name(name)) << name;

    EXPECT_EQ(name_as_kept("pkg.zip"), "pkg.zip");
    EXPECT_EQ(name_as_kept("pkg.zip. "), kNamesIgnoreCase ? "pkg.zip" : "pkg.zip. ");
    EXPECT_EQ(name_as_kept(". ."), kNamesIgnoreCase ? "" : ". .");
}

// Where paths ignore case the folders may also be spelled so that only the file they open to
// tells them apart; here the texts decide alone.
TEST(NameRules, SameFileByIdentityWhereTheSystemComparesCanonicalForms) {
    test::TempDir dir;
    test::write_file(dir / "sub/f.dll", "x");
    test::write_file(dir / "g.dll", "x");
    const std::string plain = path_text(dir / "sub/f.dll");
    const std::string around = path_text(dir / "sub/../sub/f.dll");
    EXPECT_TRUE(same_file(plain, plain));
    EXPECT_EQ(same_file(plain, around), kNamesIgnoreCase);
    EXPECT_FALSE(same_file(plain, path_text(dir / "g.dll")));
    // A file that is not there has no identity: only the texts can match.
    EXPECT_FALSE(same_file(path_text(dir / "sub/gone.dll"), path_text(dir / "sub/../sub/gone.dll")));
}

}  // namespace
}  // namespace kb::fs
