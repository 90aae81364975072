// The installer terms in the system's registry: a value the layer cannot read answers false.
#include <windows.h>

#include <gtest/gtest.h>

#include "lib/commands_shell.hpp"
#include "platform/registry.hpp"
#include "support/scoped_registry.hpp"

namespace kb {
namespace {

TEST(AcceptedInstallerTerms, AValueOfATypeTheLayerDoesNotReadAnswersFalse) {
    test::ScopedEmptyRegistryKey empty("Software\\Kestrelbloom\\Manager");
    ASSERT_TRUE(registry::set_string("Software\\Kestrelbloom\\Manager", "AcceptedDesktopTerms", "1"));
    ASSERT_TRUE(accepted_installer_terms());
    const BYTE one[] = {'1', 0};
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Kestrelbloom\\Manager", L"AcceptedDesktopTerms", REG_BINARY, one,
                                sizeof one),
              ERROR_SUCCESS);
    EXPECT_FALSE(accepted_installer_terms());
}

}  // namespace
}  // namespace kb
