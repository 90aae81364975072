/*
 * Writes small synthetic executables to a temporary folder and checks which machine value is read
 * from their headers. A damaged header, a missing file and a folder all give an empty result, not
 * an error. A machine value outside the known constants is still returned, so judging it is left
 * to the caller.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scanner/pe_fixture.hpp"
#include "scanner/pe_header.hpp"
#include "support/temp_dir.hpp"

namespace kb::scanner {
namespace {

// Takes the bytes by value, so the good image stays intact for the other cases and calls can be
// nested.
std::string with_byte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

struct HeaderCase {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> machine;
};

// The header offset is little-endian at 0x3C. Setting 0x3D to 0x70 turns 0x80 into 0x7080, far
// past the 166-byte image; setting 0x3C to 0x01 and 0x3E to 0x10 gives 0x100001, one above the
// limit.
TEST(PeHeader, MachineValueOrNothingForEveryHeaderShape) {
    const std::string good = test::pe_image(kMachineAmd64);
    const HeaderCase cases[] = {
        {"i386", test::pe_image(kMachineI386), kMachineI386},
        {"amd64", good, kMachineAmd64},
        {"arm64", test::pe_image(kMachineArm64), kMachineArm64},
        {"arm64ec", test::pe_image(kMachineArm64Ec), kMachineArm64Ec},
        {"other machine is still read", test::pe_image(0x01C4), std::uint16_t{0x01C4}},
        {"empty file", "", std::nullopt},
        {"63 bytes", good.substr(0, 63), std::nullopt},
        {"no MZ", with_byte(good, 1, 'X'), std::nullopt},
        {"lower-case mz", with_byte(with_byte(good, 0, 'm'), 1, 'z'), std::nullopt},
        {"offset 63", test::pe_image(kMachineAmd64, 63), std::nullopt},
        {"offset 64 accepted", test::pe_image(kMachineAmd64, 64), kMachineAmd64},
        {"offset beyond the file", with_byte(good, 0x3D, 0x70), std::nullopt},
        {"offset above 1 MiB", with_byte(with_byte(good, 0x3E, 0x10), 0x3C, 0x01), std::nullopt},
        {"no PE signature", with_byte(good, 0x81, 'F'), std::nullopt},
        {"PE with non-zero third byte", with_byte(good, 0x82, 1), std::nullopt},
        {"machine cut short", good.substr(0, 0x80 + 5), std::nullopt},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        auto path = dir / "plugin.dll";
        test::write_file(path, c.bytes);
        EXPECT_EQ(read_pe_machine(path), c.machine) << c.name;
    }
}

// 0x100000 is the largest offset accepted, so the limit is inclusive.
TEST(PeHeader, OffsetAtTheOneMebibyteLimitIsRead) {
    test::TempDir dir;
    auto path = dir / "big.dll";
    test::write_file(path, test::pe_image(kMachineArm64, 0x100000));
    EXPECT_EQ(read_pe_machine(path), kMachineArm64);
}

TEST(PeHeader, MissingFileOrFolderGivesNothing) {
    test::TempDir dir;
    EXPECT_EQ(read_pe_machine(dir / "absent.dll"), std::nullopt);
    EXPECT_EQ(read_pe_machine(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kb::scanner
