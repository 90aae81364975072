#pragma once
// A package installed by a real run into its plug-in folder, for the verification's tests on
// every system.
#include <gtest/gtest.h>

#include <string>

#include "support/install_fixture.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/installation_plan.hpp"

namespace kb {

class VerificationTest : public ::testing::Test {
protected:
    test::InstallFixture fx{test::PackageFiles{{"Synth.vst3/Contents/x86_64-win/Synth.vst3", std::string(20000, 's')},
                             {"Readme.txt", "hello"},
                             {"Presets/Init.vstpreset", "preset"}}};
    InstallationPlan plan;

    void SetUp() override {
        auto built = build_installation_plan(fx.package(), fx.destination(), fx.package_files());
        ASSERT_TRUE(built) << built.error();
        plan = *built;
        auto run = execute_installation_plan(fx.package(), plan, "skip", true);
        ASSERT_TRUE(run) << run.error();
    }
};

}  // namespace kb
