/*
 * Checks writing a record file through a fixed temp name, replacing any file atomically, and the
 * TempFile object that holds a half-written file until it is persisted or dropped. Each test works
 * in its own temporary folder and judges the result from disk, by reading contents back and
 * listing names, so a leftover temp shows up as an extra entry. Failures are injected by a fault
 * hook that a FaultHookGuard installs for its scope. Checks on the outcome of a failed write
 * mostly sit after that scope, where the hook no longer interferes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::FaultHookGuard;

// Fails every call of one kind with disk full.
fs::FaultHook fail_on(fs::FileOp failing) {
    // The kind is captured by value because the hook outlives this call and its parameter.
    return [failing](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        // Tests recognise this failure later either by its raw code 112 or by the kind DiskFull
        // derived from it.
        if (op == failing) return make_windows_io_error(112);
        return std::nullopt;
    };
}

// Names come in listing order, unsorted here, so callers compare against one name or an empty
// list.
std::vector<std::string> names_in(const fs::Path& folder) {
    std::vector<std::string> names;
    auto entries = fs::list_dir(folder);
    for (const auto& entry : entries.value()) names.push_back(entry.name);
    return names;
}

struct Step {
    const char* name;
    fs::FileOp op;
};

// The stages at which a replacement can fail. The failure tests run once per entry, so a new stage
// belongs here to be covered by both.
constexpr Step kSteps[] = {
    {"create", fs::FileOp::Create},
    {"write", fs::FileOp::Write},
    {"flush", fs::FileOp::Flush},
    {"rename", fs::FileOp::Rename},
};

// The suffix is appended after .json instead of replacing it.
TEST(RecordFile, TempNameTakesTheJsonExtension) {
    EXPECT_EQ(fs::record_temp_path("/a/inventory.json"), fs::Path("/a/inventory.json.tmp"));
    EXPECT_EQ(fs::record_temp_path("/a/install-history.json"), fs::Path("/a/install-history.json.tmp"));
}

TEST(RecordFile, ReplacesTheOldFileAndLeavesNoTemp) {
    test::TempDir dir;
    auto record = dir / "inventory.json";
    ASSERT_TRUE(fs::write_record_file(record, "[]"));
    EXPECT_EQ(test::read_file(record), "[]");
    // Occupies exactly the temp name the next write needs, so that write must cope with the
    // leftover and also not leave it behind.
    test::write_file(dir / "inventory.json.tmp", "stale from a crash");
    ASSERT_TRUE(fs::write_record_file(record, "[\n  1\n]"));
    EXPECT_EQ(test::read_file(record), "[\n  1\n]");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"inventory.json"});
}

// The result has two layers: the outer one tells whether reading worked, the inner one whether
// there was a file. Callers must test both before using the text.
TEST(RecordFile, ReadGivesTheTextOrNoneOnlyWhenItDoesNotExist) {
    test::TempDir dir;
    auto missing = fs::read_record_file(dir / "inventory.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    test::write_file(dir / "inventory.json", "[\n]");
    auto present = fs::read_record_file(dir / "inventory.json");
    ASSERT_TRUE(present && present->has_value());
    EXPECT_EQ(**present, "[\n]");

    // The file exists here, so a failed status or open must surface as an error. Reporting it as
    // none would make an unreadable record look like one never written.
    for (fs::FileOp failing : {fs::FileOp::Status, fs::FileOp::Open}) {
        FaultHookGuard guard(fail_on(failing));
        auto unreadable = fs::read_record_file(dir / "inventory.json");
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error().kind, IoErrorKind::DiskFull);
    }
}

TEST(RecordFile, AStaleTempLinkIsNotWrittenThrough) {
    test::TempDir dir;
    test::write_file(dir / "outside.txt", "keep");
    // The link sits at the temp name. Opening it and following it would overwrite outside.txt, and
    // renaming it into place would turn the record itself into a link; the checks below rule out
    // both.
    ASSERT_TRUE(fs::create_symlink(dir / "outside.txt", dir / "destinations.json.tmp"));
    ASSERT_TRUE(fs::write_record_file(dir / "destinations.json", "[]"));
    EXPECT_EQ(test::read_file(dir / "outside.txt"), "keep");
    EXPECT_EQ(test::read_file(dir / "destinations.json"), "[]");
    EXPECT_FALSE(fs::symlink_status(dir / "destinations.json")->is_symlink());
}

TEST(RecordFile, AFailureAtAnyStepKeepsTheOldFileAndNoTemp) {
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        test::TempDir dir;
        auto record = dir / "install-history.json";
        test::write_file(record, "old");
        {
            // The inner block removes the hook before the folder is inspected, so reading and
            // listing run without the fault.
            FaultHookGuard guard(fail_on(step.op));
            auto written = fs::write_record_file(record, "new");
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().os_code, 112);
        }
        EXPECT_EQ(test::read_file(record), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"install-history.json"});
    }
}

TEST(AtomicReplace, WritesAndReplacesWithoutLeavingTemps) {
    test::TempDir dir;
    auto target = dir / "installed-package-sources.json";
    ASSERT_TRUE(fs::replace_file_atomically(target, "[]"));
    // The first call had no target to replace; this one does, so both cases are covered.
    ASSERT_TRUE(fs::replace_file_atomically(target, "[1]"));
    EXPECT_EQ(test::read_file(target), "[1]");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"installed-package-sources.json"});
}

TEST(AtomicReplace, AFailureAtAnyStepKeepsTheOldFileAndNoTemp) {
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        test::TempDir dir;
        auto target = dir / "catalog.json";
        test::write_file(target, "old");
        {
            FaultHookGuard guard(fail_on(step.op));
            ASSERT_FALSE(fs::replace_file_atomically(target, "new"));
        }
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"catalog.json"});
    }
}

TEST(TempFile, NamedTmpAndSixLettersOrDigitsInItsFolder) {
    test::TempDir dir;
    auto temp = fs::TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->path().parent_path(), dir.path());
    std::string name = temp->path().filename().string();
    // Four characters of ".tmp" plus six generated ones make 10. The assertion also protects the
    // substr calls below from a short name.
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
}

TEST(TempFile, WrittenInPiecesThenPersistedOverTheTarget) {
    test::TempDir dir;
    auto target = dir / "package.zip";
    test::write_file(target, "old");
    {
        // The block ends the object's life before the folder is checked, so a destructor that
        // still deleted the persisted file would be noticed.
        auto temp = fs::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp);
        ASSERT_TRUE(temp->write_all("first "));
        ASSERT_TRUE(temp->write_all("second"));
        ASSERT_TRUE(temp->persist(target));
        EXPECT_TRUE(temp->path().empty());
        EXPECT_FALSE(temp->file().is_open());
    }  // a persisted file is no longer the object's to delete
    EXPECT_EQ(test::read_file(target), "first second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"package.zip"});
}

// Only a regular file named .tmp plus exactly six letters or digits is swept. Of the entries
// below, AbC12 has five, AbC1234 has seven and -bC123 has a dash, while Folder and Link01 fit the
// pattern but are a directory and a link. The open TempFile fits it too and must still survive.
TEST(TempFile, LeftoversOfInterruptedWritesAreSweptButNotAWriteInProgress) {
    test::TempDir dir;
    test::write_file(dir / ".tmpAbC123", std::string(4096, 'x'));  // its writer died
    test::write_file(dir / ".tmpAbC12", "other");
    test::write_file(dir / ".tmpAbC1234", "other");
    test::write_file(dir / ".tmp-bC123", "other");
    test::write_file(dir / "keep.zip", "zip");
    std::filesystem::create_directories(dir / ".tmpFolder");
    test::write_file(dir / "elsewhere", "precious");
    ASSERT_TRUE(fs::create_symlink(dir / "elsewhere", dir / ".tmpLink01"));
    auto writing = fs::TempFile::create_in(dir.path());
    ASSERT_TRUE(writing);
    ASSERT_TRUE(writing->write_all("in progress"));

    fs::remove_leftover_temp_files(dir.path());
    std::vector<std::string> kept{".tmp-bC123", ".tmpAbC12",  ".tmpAbC1234", ".tmpFolder",
                                  ".tmpLink01", "elsewhere", "keep.zip",    writing->path().filename().string()};
    // The generated name can sort anywhere among the others, so the expected list is sorted before
    // the ordered comparison. The one name missing from it is .tmpAbC123.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(test::names_in(dir.path()), kept);
    // Persisting after the sweep shows that the open file was still usable, not merely still
    // listed.
    ASSERT_TRUE(writing->persist(dir / "done"));
    EXPECT_EQ(test::read_file(dir / "done"), "in progress");
}

TEST(TempFile, DeletedWhenDroppedUnpersisted) {
    test::TempDir dir;
    fs::Path path;
    {
        auto temp = fs::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp);
        // Copied out because the object is gone when the path is checked after the block.
        path = temp->path();
        ASSERT_TRUE(temp->write_all("partial download"));
        EXPECT_TRUE(fs::exists_nofollow(path));
    }
    EXPECT_FALSE(fs::exists_nofollow(path));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(TempFile, AFailedPersistKeepsItOwnedUntilDropped) {
    test::TempDir dir;
    auto target = dir / "backup.zip";
    test::write_file(target, "old");
    fs::Path path;
    {
        auto temp = fs::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp);
        path = temp->path();
        ASSERT_TRUE(temp->write_all("new"));
        {
            // Only the rename fails, so the data is already written and the object must go on
            // owning it.
            FaultHookGuard guard(fail_on(fs::FileOp::Rename));
            auto persisted = temp->persist(target);
            ASSERT_FALSE(persisted);
            EXPECT_EQ(persisted.error().os_code, 112);
        }
        // After a failed persist the path and open handle are unchanged; a successful one clears
        // both. The file goes away only when the object does.
        EXPECT_EQ(temp->path(), path);
        EXPECT_TRUE(temp->file().is_open());
        EXPECT_TRUE(fs::exists_nofollow(path));
    }
    EXPECT_FALSE(fs::exists_nofollow(path));
    EXPECT_EQ(test::read_file(target), "old");
}

TEST(TempFile, MovesHandOverOwnership) {
    test::TempDir dir;
    auto first = fs::TempFile::create_in(dir.path());
    auto second = fs::TempFile::create_in(dir.path());
    ASSERT_TRUE(first && second);
    // Both paths are copied before the move, which empties the path of the first object and
    // replaces that of the second.
    fs::Path first_path = first->path();
    fs::Path second_path = second->path();
    *second = std::move(*first);  // the file `second` held is deleted
    EXPECT_FALSE(fs::exists_nofollow(second_path));
    EXPECT_TRUE(fs::exists_nofollow(first_path));
    EXPECT_EQ(second->path(), first_path);
    EXPECT_TRUE(first->path().empty());
    // Deletes the file at once, while the object is still alive.
    second->discard();
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(TempFile, ANameClashIsTriedAgain) {
    test::TempDir dir;
    int clashes = 0;
    // The first two creations report a taken name and raise the counter from 0 to 2; the third
    // goes through. The counter is declared before the guard, so it outlives the hook that refers
    // to it.
    FaultHookGuard guard([&clashes](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Create && clashes < 2) {
            ++clashes;
            return io_error_from_errno(EEXIST);
        }
        return std::nullopt;
    });
    auto temp = fs::TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    EXPECT_EQ(clashes, 2);
}

TEST(TempFile, ACreationFailureNamesThePathAndKeepsTheKind) {
    test::TempDir dir;
    // A backslash in the path is doubled in the quoted path.
    auto missing = dir / "no-such\\folder";
    auto temp = fs::TempFile::create_in(missing);
    ASSERT_FALSE(temp);
    const IoError& error = temp.error();
    // Adding the path to the message makes this a custom error, so callers must go by the kind,
    // which is kept.
    EXPECT_FALSE(error.is_os_error);
    EXPECT_EQ(error.kind, IoErrorKind::NotFound);
    std::string quoted;
    // The expected text stops after ".tmp" because the generated characters follow it. Only the
    // start of the message can be compared, and the closing quote is checked separately.
    for (char c : test::text_of(missing / ".tmp")) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::string expected_start = test::os_error_text(ENOENT, 3) + " at path \"" + quoted;
    EXPECT_EQ(error.message.substr(0, expected_start.size()), expected_start);
    EXPECT_EQ(error.message.back(), '"');
}

}  // namespace
}  // namespace kb
