// What a careless user or a hostile program may leave in the app's folders, met through
// kestrelbloom-driver: links planted where the program writes and requests nested without end.
// (Links that lead out of staging, special files, private folders and a second user are the
// POSIX tests' beside this file; the Windows forms of special files are the *_win32 tests'.)
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/hostile_files_fixture.hpp"
#include "platform/fs.hpp"
#include "support/driver_session.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

TEST_F(HostileFilesTest, LinksPlantedWhereTheProgramWritesAreReplacedNotWrittenThrough) {
    const fs::Path victim = dir / "victim.txt";
    test::write_file(victim, "precious");
    stdfs::create_directories(staging);
    stdfs::create_symlink(victim, staging / "local.partial");
    const fs::Path selected = dir / "chosen.zip";
    test::write_zip(selected, {test::zip_file("Readme.txt", "hello")});

    test::DriverSession driver;
    Json staged = driver.call("stage_selected_archive", {{"path", test::text_of(selected)}}, kPatience);
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_EQ(test::read_file(fs::Path(staged["ok"]["staged_path"].get<std::string>())), test::read_file(selected));
    EXPECT_FALSE(fs::exists_nofollow(staging / "local.partial"));
}

TEST_F(HostileFilesTest, ARequestNestedWithoutEndIsRefusedAndTheDriverGoesOn) {
    constexpr std::size_t kDepth = 100'000;
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    const std::string at_limit = std::string(125, '[') + std::string(125, ']');
    std::string input = R"({"id":1,"cmd":"greet","args":{"name":)" + deep + "}}\n" +
                        R"({"id":2,"cmd":"greet","args":{"name":)" + at_limit + "}}\n" +
                        R"({"id":3,"cmd":"greet","args":{"name":"Ann"}})" + "\n";
    auto outcome = test::run_process(test::built_program("kestrelbloom-driver"), {}, input);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.substr(0, 2000);
    std::istringstream lines(outcome.out);
    std::vector<Json> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
    ASSERT_EQ(answers.size(), 3u) << outcome.out.substr(0, 2000);
    EXPECT_EQ(answers[0], (Json{{"id", nullptr},
                                {"err", "The request is nested too deeply: at most 127 arrays and objects may be open "
                                        "at once."}}));
    // Within the limit the request reaches its command, which judges the value as usual.
    EXPECT_EQ(answers[1]["id"], 2);
    EXPECT_TRUE(answers[1].contains("err"));
    EXPECT_EQ(answers[2], (Json{{"id", 3}, {"ok", "Hello, Ann! You've been greeted from Kestrelbloom Manager."}}));
}

}  // namespace
}  // namespace kb
