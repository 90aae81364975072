/*
 * Checks how Windows paths are taken apart and rewritten, on text alone, so no path has to exist.
 * The tests are tables: components and prefixes are compared as narrow text, while the long form
 * and the device names use wide text. Where a rule turns on a detail, the tables also hold near
 * misses that must come out differently.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/windows_path.hpp"

namespace kb {
namespace {

using windows_path::ComponentKind;
using windows_path::PrefixKind;

// Components written one after another: P(prefix) R(root) C(.) D(..) N(name).
std::string render(std::string_view path) {
    std::string out;
    for (const auto& c : windows_path::components(path)) {
        // No space goes before the first component, so an empty path renders as empty text.
        if (!out.empty()) out += ' ';
        switch (c.kind) {
            case ComponentKind::Prefix: out += 'P'; break;
            case ComponentKind::RootDir: out += 'R'; break;
            case ComponentKind::CurDir: out += 'C'; break;
            case ComponentKind::ParentDir: out += 'D'; break;
            case ComponentKind::Normal: out += 'N'; break;
        }
        out += '(';
        // The text is empty for a root that is implied but not written: "\\\\server\\share" ends
        // in R(), "\\\\server\\share\\x" has R(\).
        out += c.text;
        out += ')';
    }
    return out;
}

struct ComponentCase {
    const char* path;
    // Not the same as having an R component: "\\\\?\\C:" has a root, yet its list holds the prefix
    // alone.
    bool has_root;
    const char* components;
};

TEST(WindowsPath, ComponentsAndRoots) {
    // A "." is kept at the very start of a path without a prefix and dropped elsewhere:
    // "./a/./b/." gives C(.) N(a) N(b). ".." is never resolved against the name before it. After
    // "\\\\?\\" a slash is an ordinary character and "." stays, so "a/b" there is one name.
    const ComponentCase cases[] = {
        {"", false, ""},
        {"a", false, "N(a)"},
        {"a\\b/c", false, "N(a) N(b) N(c)"},
        {"a\\\\b//c\\", false, "N(a) N(b) N(c)"},
        {".", false, "C(.)"},
        {".\\a", false, "C(.) N(a)"},
        {"./a/./b/.", false, "C(.) N(a) N(b)"},
        {"a/./b", false, "N(a) N(b)"},
        {"..", false, "D(..)"},
        {"a\\..\\b", false, "N(a) D(..) N(b)"},
        {"../..", false, "D(..) D(..)"},
        {".a/..b/...", false, "N(.a) N(..b) N(...)"},
        {"\\", true, "R(\\)"},
        {"/a", true, "R(/) N(a)"},
        {"\\.\\a", true, "R(\\) N(a)"},
        {"C:", false, "P(C:)"},
        {"c:x\\y", false, "P(c:) N(x) N(y)"},
        {"C:.\\x", false, "P(C:) N(x)"},
        {"C:\\", true, "P(C:) R(\\)"},
        {"C:/Program Files/x", true, "P(C:) R(/) N(Program Files) N(x)"},
        {"1:\\x", false, "N(1:) N(x)"},  // a digit is no drive: "1:" is then a name
        {"\\\\server\\share", true, "P(\\\\server\\share) R()"},
        {"//server/share/x/../y", true, "P(//server/share) R(/) N(x) D(..) N(y)"},
        {"\\\\server", true, "R(\\) N(server)"},
        {"\\\\server\\", true, "R(\\) N(server)"},
        {"\\\\.\\COM1", true, "P(\\\\.\\COM1) R()"},
        {"//./pipe/name", true, "P(//./pipe) R(/) N(name)"},
        {"\\\\?\\C:", true, "P(\\\\?\\C:)"},
        {"\\\\?\\C:\\a/b\\.\\c", true, "P(\\\\?\\C:) R(\\) N(a/b) C(.) N(c)"},
        {"\\\\?\\C:x\\y", true, "P(\\\\?\\C:x) R(\\) N(y)"},
        {"\\\\?\\pictures\\..\\kittens", true, "P(\\\\?\\pictures) R(\\) D(..) N(kittens)"},
        {"\\\\?\\UNC\\server\\share\\x", true, "P(\\\\?\\UNC\\server\\share) R(\\) N(x)"},
        {"\\\\?\\UNC\\server", true, "P(\\\\?\\UNC\\server)"},
        {"//?/C:/x", true, "P(//?/C:) R(/) N(x)"},  // written with `/` it is a share named "C:" on "?"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(render(c.path), c.components);
        EXPECT_EQ(windows_path::has_root(c.path), c.has_root);
    }
}

// The text keeps the separators as written. The first part is the drive letter, the server or the
// device name, and the share is empty for kinds that have none.
struct PrefixCase {
    const char* path;
    PrefixKind kind;
    const char* text;
    const char* first;
    const char* share;
    bool verbatim;
};

TEST(WindowsPath, PrefixKindsAndParts) {
    // Plain prefixes take either separator, as in "/\\srv/sh". After "\\\\?\\" the backslash alone
    // divides, so in "\\\\?\\UNC\\s/sh\\x" the server is "s/sh" and the share "x".
    const PrefixCase cases[] = {
        {"C:", PrefixKind::Disk, "C:", "C", "", false},
        {"z:rel", PrefixKind::Disk, "z:", "z", "", false},
        {"\\\\srv\\sh\\a", PrefixKind::Unc, "\\\\srv\\sh", "srv", "sh", false},
        {"/\\srv/sh", PrefixKind::Unc, "/\\srv/sh", "srv", "sh", false},
        {"\\\\?\\x\\y", PrefixKind::Verbatim, "\\\\?\\x", "x", "", true},
        {"\\\\?\\a/b", PrefixKind::Verbatim, "\\\\?\\a/b", "a/b", "", true},
        {"\\\\?\\UNC\\s\\sh\\x", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\s\\sh", "s", "sh", true},
        {"\\\\?\\UNC\\s/sh\\x", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\s/sh\\x", "s/sh", "x", true},
        {"\\\\?\\C:\\x", PrefixKind::VerbatimDisk, "\\\\?\\C:", "C", "", true},
        {"\\\\.\\COM1", PrefixKind::DeviceNs, "\\\\.\\COM1", "COM1", "", false},
        {"\\\\.\\", PrefixKind::DeviceNs, "\\\\.\\", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto prefix = windows_path::parse_prefix(c.path);
        ASSERT_TRUE(prefix.has_value());
        EXPECT_EQ(prefix->kind, c.kind);
        EXPECT_EQ(prefix->text, c.text);
        EXPECT_EQ(prefix->first, c.first);
        EXPECT_EQ(prefix->share, c.share);
        EXPECT_EQ(prefix->is_verbatim(), c.verbatim);
        // A plain drive is the one exception: "C:x" is relative to the current folder of drive C.
        EXPECT_EQ(prefix->has_implicit_root(), c.kind != PrefixKind::Disk);
    }
}

TEST(WindowsPath, TextsWithoutPrefix) {
    // Near misses: a server with no share, a share with no server ("//\\share"), and drive letters
    // that are a digit, absent, or outside ASCII.
    for (const char* path : {"", "a\\b", "\\x", "/x", "\\\\", "\\\\server", "\\\\server\\", "//\\share", "1:x", ":x", "\xC3\x84:x"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(windows_path::parse_prefix(path).has_value());
    }
}

TEST(WindowsPath, SeparatorsAreBackslashAndSlash) {
    EXPECT_TRUE(windows_path::is_separator('\\'));
    EXPECT_TRUE(windows_path::is_separator('/'));
    EXPECT_FALSE(windows_path::is_separator(':'));
    EXPECT_FALSE(windows_path::is_separator('|'));
}

// Wide text as UTF-8 for messages, whatever wchar_t's size.
std::string shown(std::wstring_view text) {
    std::string out;
    // Each unit outside ASCII becomes "?", which is enough for a label; the comparisons use the
    // wide text itself.
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

TEST(WindowsPath, FullPathsTakeTheLongFormAsTheSystemWouldProcessThem) {
    struct Case {
        const wchar_t* path;
        const wchar_t* long_form;
    };
    // Windows takes a path after "\\\\?\\" literally, so slashes, doubled separators, "." and ".."
    // must be settled before the prefix goes on: "C:\\a\\b\\..\\c" becomes "C:\\a\\c" behind it.
    // ".." stops at the drive or the share, so "C:\\..\\..\\a" is "C:\\a". Separators at the end
    // shrink to one, and the drive letter keeps its case.
    const Case cases[] = {
        {L"C:\\Plugins\\Synth.vst3", L"\\\\?\\C:\\Plugins\\Synth.vst3"},
        {L"c:/Plugins//VST3/./Synth.vst3", L"\\\\?\\c:\\Plugins\\VST3\\Synth.vst3"},
        {L"C:\\a\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
        {L"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
        {L"C:\\a\\..", L"\\\\?\\C:\\"},
        {L"C:\\a\\.", L"\\\\?\\C:\\a"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"C:/", L"\\\\?\\C:\\"},
        {L"C:\\a\\", L"\\\\?\\C:\\a\\"},
        {L"C:\\a\\\\\\", L"\\\\?\\C:\\a\\"},
        {L"C:\\caf\u00E9\\\u65E5\u672C...x", L"\\\\?\\C:\\caf\u00E9\\\u65E5\u672C...x"},
        {L"C:\\a\\file.dll:stream", L"\\\\?\\C:\\a\\file.dll:stream"},
        {L"\\\\server\\share\\a\\b", L"\\\\?\\UNC\\server\\share\\a\\b"},
        {L"//server/share/a/../b", L"\\\\?\\UNC\\server\\share\\b"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\server\\share\\..\\other", L"\\\\?\\UNC\\server\\share\\other"},
        {L"\\/server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.path));
        EXPECT_EQ(windows_path::long_path_form(c.path), c.long_form);
    }
    // A path the system processes in more ways, or that is no full path, is left to the system.
    for (const wchar_t* path : {L"", L"Synth.vst3", L"a\\b", L"C:", L"C:relative\\a", L"\\rooted\\a", L"/rooted",
                                L"\\\\?\\C:\\a/b", L"\\\\?\\UNC\\server\\share", L"\\\\.\\COM1", L"//?/C:/a", L"//./pipe/x",
                                L"\\??\\C:\\a", L"\\\\server", L"\\\\server\\", L"\\\\server\\\\share", L"C:\\a\\name.",
                                L"C:\\a.\\b", L"C:\\a\\...\\b", L"C:\\a\\name ", L"C:\\a \\b", L"C:\\a\\NUL", L"C:\\a\\com1.txt",
                                L"C:\\Lpt9\\b", L"C:\\a\\CON .txt", L"1:\\a"}) {
        // Names that end in a dot or a blank are among these because the system trims them, while
        // the long form would keep them and so name another file. Device names such as "NUL" and
        // "com1.txt" would likewise lose their special meaning.
        SCOPED_TRACE(shown(path));
        // Left to the system means returned unchanged, not emptied or reported as an error.
        EXPECT_EQ(windows_path::long_path_form(path), path);
    }
}

// Letter case, anything from the first dot on, and blanks before that dot do not matter: "NUL
// .tar.gz" is still NUL. COM and LPT also take superscript digits.
TEST(WindowsPath, NamesKeptForDevices) {
    for (const wchar_t* name : {L"CON", L"con", L"PRN", L"AUX", L"NUL", L"nul.txt", L"NUL .tar.gz", L"COM1", L"com9.log",
                                L"LPT1", L"lpt5", L"COM\u00B9", L"LPT\u00B3.x", L"CONIN$", L"conout$"}) {
        SCOPED_TRACE(shown(name));
        EXPECT_TRUE(windows_path::is_reserved_device_name(name));
    }
    for (const wchar_t* name : {L"", L"CONSOLE", L"NULL", L"COM0", L"COM10", L"LPT", L"aux1", L"xNUL", L"COM\u00B4", L"Synth.vst3"}) {
        // COM and LPT need exactly one digit from 1 to 9, so "COM0", "COM10" and "LPT" are
        // ordinary names. So are longer words that merely contain a device name, such as "CONSOLE"
        // and "xNUL".
        SCOPED_TRACE(shown(name));
        EXPECT_FALSE(windows_path::is_reserved_device_name(name));
    }
}

}  // namespace
}  // namespace kb
