/*
 * Runs pairs of path spellings through paths_equal and checks the verdict in both argument orders,
 * so that equality is shown to be symmetric as well as right.
 */
#include "transaction/path_compare.hpp"

#include <gtest/gtest.h>

namespace kb {
namespace {

TEST(PathsEqual, ComparesComponentsNotSpelling) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Either separator, doubled or trailing ones and an inner "." make no difference. Letter case,
    // a "\\?\" prefix, a drive without a root and ".." do: "VST3/../b.dll" is not folded into
    // "b.dll".
    const Case cases[] = {
        {"C:\\VST3\\Synth.dll", "C:\\VST3\\Synth.dll", true},
        {"C:\\VST3\\Synth.dll", "C:/VST3/Synth.dll", true},
        {"C:\\VST3\\\\Synth.dll\\", "C:\\VST3\\.\\Synth.dll", true},
        {"/home/u/VST3/a/b.dll", "/home/u/VST3/a\\b.dll", true},
        {"\\\\server\\share\\x", "//server/share/x", true},
        {"C:\\VST3\\Synth.dll", "c:\\VST3\\Synth.dll", false},
        {"C:\\VST3\\Synth.dll", "C:\\vst3\\Synth.dll", false},
        {"C:\\VST3\\Synth.dll", "\\\\?\\C:\\VST3\\Synth.dll", false},
        {"C:VST3\\Synth.dll", "C:\\VST3\\Synth.dll", false},
        {"/home/u/VST3/../b.dll", "/home/u/b.dll", false},
        {"/home/u/VST3", "/home/u/VST3/x", false},
        {"a/b", "/a/b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace kb
