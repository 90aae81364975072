#pragma once
// A package extracted into staging and its plug-in folder, for the install's tests on every
// system.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "support/install_fixture.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/installation_plan.hpp"

namespace kb {

// A call on the temporary file that a copy to `destination` writes first.
inline bool is_temporary_for(const fs::Path& path, const fs::Path& destination) {
    return path.parent_path() == destination.parent_path() && fs::is_temp_file_name(fs::entry_name(path));
}

class InstallExecutionTest : public ::testing::Test {
protected:
    test::InstallFixture fx{test::PackageFiles{{"Synth.vst3/Contents/x86_64-win/Synth.vst3", std::string(20000, 's')},
                             {"Synth.vst3/Contents/Resources/moduleinfo.json", "{}"},
                             {"Presets/Init.vstpreset", "preset"},
                             {"Readme.txt", "hello"}}};

    InstallationPlan plan() {
        auto built = build_installation_plan(fx.package(), fx.destination(), fx.package_files());
        EXPECT_TRUE(built) << built.error();
        return *built;
    }
    Result<InstallExecution> execute(const InstallationPlan& p, std::string_view policy = "skip", bool confirmed = true) {
        return execute_installation_plan(fx.package(), p, policy, confirmed);
    }
};

// The binary is larger than one piece of the copy, so a crash can stop it half-written.
inline test::PackageFiles crash_package() {
    return {{"Synth.vst3/Contents/x86_64-win/Synth.vst3", std::string(3 << 20, 's')},
            {"Synth.vst3/Contents/Resources/moduleinfo.json", "{}"},
            {"Presets/Init.vstpreset", "preset"},
            {"Readme.txt", "hello"}};
}

class InstallCrashTest : public ::testing::Test {
protected:
    test::InstallFixture fx{crash_package()};

    InstallationPlan plan() {
        auto built = build_installation_plan(fx.package(), fx.destination(), fx.package_files());
        EXPECT_TRUE(built) << built.error();
        return *built;
    }
};

}  // namespace kb
