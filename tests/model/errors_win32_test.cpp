// The elevation answer against the system's own view of the process's token: an elevated token
// is one in which the Administrators group counts (a filtered token of an administrator under
// UAC holds the group for denial only). Wine reports every process as elevated.
#include <gtest/gtest.h>
#include <windows.h>

#include "model/errors.hpp"

namespace kb {
namespace {

TEST(Elevation, AnElevatedTokenIsOneWhereTheAdministratorsCount) {
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    ASSERT_TRUE(::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                           0, 0, 0, &administrators));
    BOOL member = FALSE;
    const BOOL checked = ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    ASSERT_TRUE(checked);

    auto elevated = is_process_elevated();
    ASSERT_TRUE(elevated) << elevated.error();
    EXPECT_EQ(*elevated, member != FALSE);
}

}  // namespace
}  // namespace kb
