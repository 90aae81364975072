// What only a Windows machine shows of the file seam: junctions, LockFileEx, names relative to
// an open folder, the system's error codes and wide file names.
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/file_owner.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/system_folders.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;

// A junction's reparse data as the file system stores it: the target in its NT form, then the
// same target as it is printed.
bool make_junction(const stdfs::path& junction, const stdfs::path& target) {
    // A junction starts as an ordinary empty folder, to which the reparse data is then attached.
    if (!::CreateDirectoryW(junction.c_str(), nullptr)) return false;
    // Backup semantics are what lets CreateFileW open a folder at all; the reparse flag opens the
    // item itself instead of what it may lead to.
    HANDLE folder = ::CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    // The NT form needs an absolute target, since the prefix is put straight before it.
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring& print = target.native();
    // Both names with their closing nulls, in bytes. For the target "C:\t" of 4 units, the NT form
    // has 8, so this is (9 + 5) * 2 = 28 and the whole buffer is 8 + 8 + 28 = 44 bytes.
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    constexpr std::size_t kHeader = 8;   // tag, data length, reserved
    constexpr std::size_t kOffsets = 8;  // substitute offset and length, print offset and length
    std::vector<std::byte> data(kHeader + kOffsets + names);
    // The fields are 16 bits wide and the value is cut to that, so the names must stay well below
    // 64 KiB. Copying the bytes avoids writing through a pointer that may be misaligned.
    auto put16 = [&](std::size_t at, std::size_t value) {
        auto v = static_cast<std::uint16_t>(value);
        std::memcpy(data.data() + at, &v, 2);
    };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, 4);
    // The data length leaves out the 8 bytes of the header: 36 in the example of 44.
    put16(4, kOffsets + names);
    // Offsets count from the start of the names, at byte 16 of the buffer. Lengths leave out the
    // closing null but the second offset steps over it: for "C:\t" the four fields are 0, 16, 18
    // and 8.
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    // The names are copied with their closing nulls, which keeps the second one at the offset
    // given above.
    std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    BOOL made = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                  0, &returned, nullptr);
    ::CloseHandle(folder);
    return made;
}

// A junction is a folder to most programs, so calls that refuse links have to recognise it by its
// reparse data. The test goes through opening by path, opening by name in a folder, status,
// listing and removal.
TEST(FileSeamWindows, AJunctionIsALinkThatNothingFollows) {
    test::TempDir dir;
    stdfs::create_directories(dir / "elsewhere" / "inner");
    stdfs::create_directories(dir / "real");
    if (!make_junction(dir / "real" / "junction", dir / "elsewhere"))
        GTEST_SKIP() << "this system cannot make a junction (error " << ::GetLastError() << ")";
    // The junction has to work first; otherwise the refusals below could come from a target that
    // is not reached.
    ASSERT_TRUE(stdfs::exists(dir / "real" / "junction" / "inner")) << "the junction leads to its target";

    // The junction is once the last component and once one in the middle. Checking the last one
    // alone would let the second path through.
    for (const char* path : {"real/junction", "real/junction/inner"}) {
        auto folder = fs::open_folder(dir / path);
        ASSERT_FALSE(folder) << path;
        EXPECT_TRUE(fs::is_link_error(folder.error())) << path << ": " << io_error_text(folder.error());
    }
    auto real = fs::open_folder(dir / "real");
    ASSERT_TRUE(real) << io_error_text(real.error());
    // By name in an open folder the same refusal holds, whether a folder or a file is asked for.
    auto at = fs::open_folder_at(*real, "junction");
    ASSERT_FALSE(at);
    EXPECT_TRUE(fs::is_link_error(at.error()));
    auto read = fs::open_read_at(*real, "junction");
    ASSERT_FALSE(read);
    EXPECT_TRUE(fs::is_link_error(read.error()));
    auto nofollow = fs::open_dir_nofollow(dir / "real" / "junction");
    ASSERT_FALSE(nofollow);
    EXPECT_TRUE(fs::is_link_error(nofollow.error()));

    // status_at describes the junction itself, while fs::status below follows it to the folder.
    auto itself = fs::status_at(*real, "junction");
    ASSERT_TRUE(itself);
    EXPECT_TRUE(itself->is_symlink());
    auto followed = fs::status(dir / "real" / "junction");
    ASSERT_TRUE(followed);
    EXPECT_TRUE(followed->is_directory());
    auto listed = fs::list_folder(*real);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].type, fs::FileType::Symlink);

    // Removing the junction removes it alone.
    ASSERT_TRUE(fs::remove_file_at(*real, "junction"));
    // The name is gone and the target still has its content, so the removal did not go through the
    // junction.
    EXPECT_FALSE(fs::exists_nofollow(dir / "real" / "junction"));
    EXPECT_TRUE(stdfs::exists(dir / "elsewhere" / "inner"));
}

// LockFileEx ties a lock to the handle that took it, so two handles in one process can stand for
// two programs.
TEST(FileSeamWindows, TheLockOfOneHandleShutsOutEveryOther) {
    test::TempDir dir;
    const stdfs::path path = dir / "plugin.lock";
    auto first = fs::open_read_write_create(path);
    auto second = fs::open_read_write_create(path);
    ASSERT_TRUE(first && second);
    auto taken = first->try_lock_exclusive();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    // A lock held elsewhere is a normal answer, false, and not an error; callers have to check
    // both the result and its value.
    auto refused = second->try_lock_exclusive();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    // The lock keeps other locks out, not the program's own reads of what is being written.
    auto wrote = first->write_all("written");
    ASSERT_TRUE(wrote) << io_error_text(wrote.error());
    std::byte bytes[16];
    // Windows enforces such locks against reads and writes through other handles in the locked
    // range. Reading the 7 bytes of "written" therefore shows that the lock does not cover the
    // file's content.
    auto read = second->read_at(0, bytes);
    ASSERT_TRUE(read) << io_error_text(read.error());
    EXPECT_EQ(*read, 7u);
    // Closing the handle gives up its lock, with no separate unlock, and the same second handle
    // can then take it.
    first->close();
    auto later = second->try_lock_exclusive();
    ASSERT_TRUE(later);
    EXPECT_TRUE(*later);
}

TEST(FileSeamWindows, NamesActInsideTheOpenedFolderWhereverItMoves) {
    test::TempDir dir;
    stdfs::create_directories(dir / "plugins");
    auto folder = fs::open_folder(dir / "plugins");
    ASSERT_TRUE(folder);
    // The move succeeds only while the seam's open folder handle lets others rename the folder.
    ASSERT_TRUE(::MoveFileW((dir / "plugins").c_str(), (dir / "moved").c_str())) << ::GetLastError();
    // A new folder takes the old path. Code that remembered the path instead of the handle would
    // put the file here, and the check for an empty folder would fail.
    stdfs::create_directories(dir / "plugins");

    auto made = fs::create_new_at(*folder, "Synth.dll");
    ASSERT_TRUE(made) << io_error_text(made.error());
    ASSERT_TRUE(made->write_all("new"));
    made->close();
    EXPECT_EQ(test::read_file(dir / "moved" / "Synth.dll"), "new");
    EXPECT_TRUE(stdfs::is_empty(dir / "plugins"));
    // A name must be a single component. Separators would lead out of the folder, and a colon
    // would name a stream of a file instead of a file.
    for (const char* name : {"a\\b", "a/b", "file.dll:stream", ""}) EXPECT_FALSE(fs::create_new_at(*folder, name)) << name;
}

TEST(FileSeamWindows, RenamesAndRemovalsByNameInsideAnOpenFolder) {
    test::TempDir dir;
    test::write_file(dir / "plugins" / "Synth.dll", "new");
    test::write_file(dir / "plugins" / "Other.dll", "old");
    auto folder = fs::open_folder(dir / "plugins");
    ASSERT_TRUE(folder);

    // Refusing has to leave both files alone, so "Synth.dll" is still there for the next rename.
    auto clash = fs::rename_noreplace_at(*folder, "Synth.dll", "Other.dll");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind, IoErrorKind::AlreadyExists) << io_error_text(clash.error());
    EXPECT_EQ(test::read_file(dir / "plugins" / "Other.dll"), "old");
    auto renamed = fs::rename_noreplace_at(*folder, "Synth.dll", "Renamed.dll");
    ASSERT_TRUE(renamed) << io_error_text(renamed.error());
    EXPECT_EQ(test::read_file(dir / "plugins" / "Renamed.dll"), "new");

    // A second handle on the same folder, held beside the first one, offers the rename that may
    // replace its target.
    auto opened = fs::open_dir_nofollow(dir / "plugins");
    ASSERT_TRUE(opened);
    auto replaced = opened->rename_replace("Renamed.dll", "Other.dll");
    ASSERT_TRUE(replaced) << io_error_text(replaced.error());
    EXPECT_EQ(test::read_file(dir / "plugins" / "Other.dll"), "new");
    auto names = fs::list_folder(*folder);
    ASSERT_TRUE(names) << io_error_text(names.error());
    // Two files became one: the replaced name holds the new content and the source name has gone.
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0].name, "Other.dll");

    ASSERT_TRUE(fs::create_folder_at(*folder, "sub"));
    // Removal is strict about types: the file call refuses a folder and the folder call refuses a
    // file. Both items survive that and are then removed by the matching call.
    EXPECT_FALSE(fs::remove_file_at(*folder, "sub"));
    EXPECT_FALSE(fs::remove_folder_at(*folder, "Other.dll"));
    ASSERT_TRUE(fs::remove_folder_at(*folder, "sub"));
    ASSERT_TRUE(fs::remove_file_at(*folder, "Other.dll"));
    EXPECT_TRUE(stdfs::is_empty(dir / "plugins"));
}

// Needs the POSIX way of renaming (Windows 10 on NTFS), which Wine does not have.
TEST(FileSeamWindows, ARecordIsReplacedWhileAReaderOfOursHoldsTheOldOne) {
    test::TempDir dir;
    const stdfs::path record = dir / "inventory.json";
    ASSERT_TRUE(fs::write_record_file(record, "old"));
    // Stays open across the replacement; an ordinary Windows rename would refuse to replace a file
    // that is held open.
    auto reader = fs::open_read(record);
    ASSERT_TRUE(reader);
    auto written = fs::write_record_file(record, "new");
    ASSERT_TRUE(written) << io_error_text(written.error());
    EXPECT_EQ(fs::read_to_string(record).value_or(""), "new");
    std::byte old[8];
    // The reader still gets the old content, since its handle belongs to the old file and not to
    // the name.
    auto n = reader->read(old);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(old), *n), "old");
    // The record is the one name left, so neither the old file nor a temporary one stays behind.
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"inventory.json"});
}

TEST(FileSeamWindows, ALiveTemporaryFileOutlastsTheSweepAndADeadOneDoesNot) {
    test::TempDir dir;
    // Held open by its writer while the sweep runs; that is what must set it apart from the two
    // leftovers below.
    auto live = fs::TempFile::create_in(dir.path());
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->write_all("being written"));
    // A plain write leaves a closed file under a temporary name, as a program that ended too early
    // would.
    test::write_file(dir / ".tmpAbC123", "left by a crash");
    // Left read-only: its writer set the program's mode on it and ended before the rename.
    test::write_file(dir / ".tmpRdOnl1", "left read-only");
    // Windows does not delete a file with this attribute in the ordinary way, so the sweep has to
    // deal with the attribute as well.
    ASSERT_TRUE(::SetFileAttributesW((dir / ".tmpRdOnl1").c_str(), FILE_ATTRIBUTE_READONLY));
    fs::remove_leftover_temp_files(dir.path());
    EXPECT_FALSE(stdfs::exists(dir / ".tmpAbC123"));
    EXPECT_FALSE(stdfs::exists(dir / ".tmpRdOnl1"));
    EXPECT_TRUE(stdfs::exists(live->path()));
    // The writer can finish after the sweep: neither its name nor its content was disturbed.
    ASSERT_TRUE(live->persist(dir / "done.bin"));
    EXPECT_EQ(test::read_file(dir / "done.bin"), "being written");
}

// On POSIX the mode of a file does not stop unlink. Windows refuses to delete a read-only file by
// default, so both ways of removing have to get past the attribute.
TEST(FileSeamWindows, AReadOnlyFileIsRemovedAsUnlinkRemovesIt) {
    test::TempDir dir;
    test::write_file(dir / "tree" / "inner" / "read-only.dll", "x");
    test::write_file(dir / "tree" / "read-only.txt", "x");
    for (const char* name : {"tree/inner/read-only.dll", "tree/read-only.txt"})
        ASSERT_TRUE(::SetFileAttributesW((dir / name).c_str(), FILE_ATTRIBUTE_READONLY)) << name;
    auto folder = fs::open_folder(dir / "tree");
    ASSERT_TRUE(folder);
    // Removal by name in an open folder comes first; the file deeper down is left for the removal
    // of the whole tree.
    auto at = fs::remove_file_at(*folder, "read-only.txt");
    ASSERT_TRUE(at) << io_error_text(at.error());
    *folder = fs::Folder();
    // The folder handle was dropped just before, so no handle of the test itself keeps the tree
    // from going away.
    auto all = fs::remove_all(dir / "tree");
    ASSERT_TRUE(all) << io_error_text(all.error());
    EXPECT_FALSE(fs::exists_nofollow(dir / "tree"));
}

// The system flushes only through a handle that may write; a kept staged copy is checked through
// one opened for reading, then flushed.
TEST(FileSeamWindows, AFileOpenedForReadingIsFlushedAndStaysAsItWas) {
    test::TempDir dir;
    test::write_file(dir / "staged.zip", "staged bytes");
    // Both openers have the same signature, so their addresses fit one list. The flush has to
    // succeed after either.
    for (auto open : {&fs::open_read, &fs::open_read_nofollow}) {
        auto file = open(dir / "staged.zip");
        ASSERT_TRUE(file) << io_error_text(file.error());
        auto flushed = file->flush();
        EXPECT_TRUE(flushed) << io_error_text(flushed.error());
    }
    EXPECT_EQ(test::read_file(dir / "staged.zip"), "staged bytes");
}

// Checks that an error keeps the system's own code and also gets the kind that callers act on.
// Different codes may share a kind: a missing file and a missing folder are both NotFound.
TEST(FileSeamWindows, SystemErrorsKeepTheirCodeTextAndKind) {
    test::TempDir dir;
    test::write_file(dir / "exists.dll", "x");
    stdfs::create_directories(dir / "folder.vst3");
    test::write_file(dir / "held.dll", "x");
    // A handle that shares nothing, as a running host holds a plug-in it has loaded.
    HANDLE held = ::CreateFileW((dir / "held.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    struct Case {
        const char* what;
        IoResult<fs::File> result;
        IoErrorKind kind;
        int code;
    };
    // The calls run while this table is built, so the files, the folder and the held handle must
    // exist by now, and the handle may be closed only after it.
    Case cases[] = {
        {"missing file", fs::open_read(dir / "missing.dll"), IoErrorKind::NotFound, ERROR_FILE_NOT_FOUND},
        {"missing folder", fs::open_read(dir / "missing" / "x.dll"), IoErrorKind::NotFound, ERROR_PATH_NOT_FOUND},
        {"new over existing", fs::create_new(dir / "exists.dll"), IoErrorKind::AlreadyExists, ERROR_FILE_EXISTS},
        {"in use", fs::open_read(dir / "held.dll"), IoErrorKind::FileInUse, ERROR_SHARING_VIOLATION},
        {"folder as a file", fs::open_read(dir / "folder.vst3"), IoErrorKind::PermissionDenied, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        const IoError& error = c.result.error();
        EXPECT_EQ(error.kind, c.kind) << c.what;
        EXPECT_TRUE(error.is_os_error) << c.what;
        EXPECT_EQ(error.os_code, c.code) << c.what;
        EXPECT_FALSE(error.message.empty()) << c.what;  // the system's own text
    }
    ::CloseHandle(held);

    // Windows keeps device names such as COM1 reserved, and older systems apply that even with an
    // extension and inside a folder.
    const stdfs::path in_folder = dir / "com1.txt";
    // All four must get the seam's own sentence. The pipe does not exist, so an answer of "not
    // found" would mean that the system had been asked to open it.
    for (const stdfs::path& device : {stdfs::path(L"NUL"), stdfs::path(L"\\\\.\\pipe\\kb-no-such-pipe"),
                                      stdfs::path(L"\\\\.\\C:"), in_folder}) {
        auto opened = fs::open_read(device);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, fs::kNotRegularFileText) << device;
    }
}

TEST(FileSeamWindows, NamesAreUtf8OnTheOutsideAndWideOnDisk) {
    test::TempDir dir;
    // Letters of two and three bytes and one of four, so each length of non-ASCII UTF-8 is
    // covered.
    const std::string name = "caf\xC3\xA9-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x8E\xB5.vst3";
    auto path = fs::path_from_utf8(name);
    ASSERT_TRUE(path);
    // The last character lies beyond 16 bits and is stored as the pair D83C DFB5 on disk; the
    // conversion has to join and split such pairs.
    EXPECT_EQ(path->native(), L"caf\u00E9-\u20AC-\u65E5\u672C-\U0001F3B5.vst3");
    auto made = fs::create_new(dir.path() / *path);
    ASSERT_TRUE(made);
    made->close();
    auto listed = fs::list_dir(dir.path());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, name);
    EXPECT_EQ(fs::path_to_utf8(*path).value_or(""), name);
    auto folder = fs::open_folder(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::open_read_at(*folder, name));

    // A lone E9 is that letter in Latin-1; in UTF-8 it opens a three-byte sequence, which the full
    // stop breaks off.
    auto ill_formed = fs::path_from_utf8("caf\xE9.vst3");
    ASSERT_FALSE(ill_formed);
    EXPECT_EQ(ill_formed.error().message, fs::kInvalidPathText);
    // Half of a pair is allowed in a Windows name but has no UTF-8 form. The strict conversion
    // fails, while path_text, meant for showing, puts in a replacement character.
    const stdfs::path lone_surrogate(std::wstring{L'a', static_cast<wchar_t>(0xD800)});
    EXPECT_FALSE(fs::path_to_utf8(lone_surrogate));
    EXPECT_EQ(fs::path_text(lone_surrogate), "a\xEF\xBF\xBD");
}

// Writes a file by its wide name with the system's own call, as another program would.
void write_wide(const stdfs::path& path, std::string_view bytes) {
    // CREATE_NEW fails if the name exists, so two test names that fell together would show at
    // once. The write bypasses the seam and therefore cannot share a mistake in its names.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A fatal failure ends this helper only; the calling test runs on.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ::CloseHandle(file);
}

// Collects the file in pieces of 64 bytes. A failed read ends the text like the end of the file
// does, so callers notice it by comparing the content.
std::string read_all(fs::File& file) {
    std::string text;
    std::byte buffer[64];
    for (;;) {
        auto n = file.read(buffer);
        if (!n || *n == 0) return text;
        text.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

// The names given by listings are handles back to their files, even where they cannot be text. The
// test follows them through opening by path, by name and in a subfolder, then through renaming and
// removal.
TEST(FileSeamWindows, ANameThatIsNotUnicodeReachesItsOwnFileAndFailsOnlyAsText) {
    test::TempDir dir;
    // A universal character name may not stand for a surrogate, so the unit is put between the two
    // parts at run time.
    const auto lone = [](const wchar_t* before, wchar_t surrogate, const wchar_t* after) {
        return std::wstring(before) + surrogate + after;
    };
    // Each content names its file; the name a replaced surrogate gives is there too, so that a
    // listing that replaced it would read the wrong file.
    struct Item {
        std::wstring name;
        std::string content;
        // Whether the name is well-formed Unicode, and so must also pass the strict conversions.
        bool text;
    };
    // The third name has both halves in the wrong order, which makes no pair. The fourth really
    // contains U+FFFD and is valid text; it is the file that a careless replacement would hit. The
    // last one holds a proper pair.
    const Item items[] = {
        {lone(L"a", 0xD800, L"b.vst3"), "high alone", false},
        {lone(L"a", 0xDC00, L"b.vst3"), "low alone", false},
        {lone(L"a", 0xDC00, L"") + wchar_t(0xD800) + L"b.vst3", "low then high", false},
        {lone(L"a", 0xFFFD, L"b.vst3"), "replacement character", true},
        {L"a\U0001F3B5b.vst3", "a pair", true},
    };
    stdfs::create_directories(dir / "plugins" / "inner");
    const stdfs::path plugins = dir / "plugins";
    // The same names are made in both folders, with "inner " before the content, so opening in the
    // wrong folder is noticed too.
    for (const Item& item : items) {
        write_wide(plugins / item.name, item.content);
        write_wide(plugins / "inner" / item.name, "inner " + item.content);
    }
    // Finds the expected content by the exact wide name. The fallback equals no content written
    // here, so a changed name fails the comparison.
    auto content_of = [&](const std::wstring& name) {
        for (const Item& item : items)
            if (item.name == name) return item.content;
        return std::string("(not made by the test)");
    };

    auto listed = fs::list_dir(plugins);
    ASSERT_TRUE(listed) << io_error_text(listed.error());
    // The items plus the folder "inner".
    ASSERT_EQ(listed->size(), std::size(items) + 1);
    auto folder = fs::open_folder(plugins);
    ASSERT_TRUE(folder) << io_error_text(folder.error());
    auto listed_in_folder = fs::list_folder(*folder);
    ASSERT_TRUE(listed_in_folder);
    ASSERT_EQ(listed_in_folder->size(), listed->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const fs::DirEntry& entry = (*listed)[i];
        // Both ways of listing must give the same names in the same order, which lets one index
        // serve both.
        EXPECT_EQ((*listed_in_folder)[i].name, entry.name);
        if (entry.type == fs::FileType::Directory) continue;
        // Turns the listed name back into the units on disk; the content expected from here on is
        // looked up by those units.
        const stdfs::path path = fs::entry_path(plugins, entry.name);
        const std::wstring wide = path.filename().native();
        SCOPED_TRACE(content_of(wide));
        EXPECT_EQ(fs::entry_name(path), entry.name);
        auto by_path = fs::open_read(path);
        ASSERT_TRUE(by_path) << io_error_text(by_path.error());
        EXPECT_EQ(read_all(*by_path), content_of(wide));
        auto by_name = fs::open_read_at(*folder, entry.name);
        ASSERT_TRUE(by_name) << io_error_text(by_name.error());
        EXPECT_EQ(read_all(*by_name), content_of(wide));
        // Splitting a relative path must give its components in the same form as a listing does,
        // since they are used below as names in open folders.
        auto relative = fs::names_of(stdfs::path(L"inner") / wide);
        ASSERT_EQ(relative.size(), 2u);
        EXPECT_EQ(relative[1], entry.name);
        auto inner = fs::open_folder_at(*folder, relative[0]);
        ASSERT_TRUE(inner);
        auto deeper = fs::open_read_at(*inner, relative[1]);
        ASSERT_TRUE(deeper) << io_error_text(deeper.error());
        EXPECT_EQ(read_all(*deeper), "inner " + content_of(wide));

        // As text the name is what it is, or a failure with the seam's sentence.
        bool text = false;
        for (const Item& item : items)
            if (item.name == wide) text = item.text;
        // The form of a name that is not Unicode must itself be invalid UTF-8, or it could be
        // mistaken for the text of another name.
        EXPECT_EQ(fs::is_valid_utf8(entry.name), text);
        auto as_text = fs::path_to_utf8(path);
        auto from_text = fs::path_from_utf8(entry.name);
        if (text) {
            ASSERT_TRUE(as_text && from_text);
            EXPECT_EQ(*from_text, stdfs::path(wide));
        } else {
            // For such names both directions of the strict conversion fail, although opening by
            // the same name worked just above.
            ASSERT_FALSE(as_text);
            EXPECT_EQ(as_text.error().message, fs::kInvalidPathText);
            EXPECT_EQ(as_text.error().kind, IoErrorKind::InvalidInput);
            ASSERT_FALSE(from_text);
            EXPECT_EQ(from_text.error().message, fs::kInvalidPathText);
        }
    }

    // Renamed and removed by the names the listing gave; the others stay untouched.
    auto listed_name = [&](const std::wstring& wide) {
        for (const fs::DirEntry& entry : *listed)
            if (fs::entry_path(plugins, entry.name).filename().native() == wide) return entry.name;
        return std::string();
    };
    auto renamed = fs::rename_noreplace_at(*folder, listed_name(items[0].name), "renamed.vst3");
    ASSERT_TRUE(renamed) << io_error_text(renamed.error());
    EXPECT_EQ(test::read_file(plugins / "renamed.vst3"), "high alone");
    auto gone = fs::remove_file_at(*folder, listed_name(items[1].name));
    ASSERT_TRUE(gone) << io_error_text(gone.error());
    EXPECT_FALSE(stdfs::exists(plugins / items[1].name));
    // This is the file that the two calls above would have reached if a lone surrogate had been
    // replaced by U+FFFD.
    EXPECT_EQ(test::read_file(plugins / items[3].name), "replacement character");
    EXPECT_EQ(test::read_file(plugins / items[2].name), "low then high");
    *folder = fs::Folder();
    // The names that are left, also those in "inner", include ill-formed ones, so the walk has to
    // carry them exactly as well.
    auto removed = fs::remove_all(plugins);
    ASSERT_TRUE(removed) << io_error_text(removed.error());
    EXPECT_FALSE(fs::exists_nofollow(plugins));
}

// Fixes the exact form itself: a lone surrogate is written in the three-byte pattern of UTF-8, and
// everything else as usual.
TEST(FileSeamWindows, NamesThatAreNotUnicodeKeepAnExactFormThatFailsAsText) {
    test::TempDir dir;
    const stdfs::path folder = dir.path();
    struct Case {
        std::wstring wide;
        std::string exact;
    };
    // D800 splits into the bits 1101, 100000 and 000000, which gives ED A0 80. In the same way
    // DC00 gives ED B0 80 and DBFF gives ED AF BF.
    const Case cases[] = {
        {std::wstring(L"a") + wchar_t(0xD800) + L"b.vst3", "a\xED\xA0\x80" "b.vst3"},
        {std::wstring(1, wchar_t(0xDC00)), "\xED\xB0\x80"},
        {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
        {std::wstring(L"Synth ") + wchar_t(0xDBFF), "Synth \xED\xAF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exact);
        const stdfs::path path = folder / c.wide;
        EXPECT_EQ(fs::entry_name(path), c.exact);
        // The way back must restore the very same units, or the name would reach another file or
        // none.
        EXPECT_EQ(fs::entry_path(folder, c.exact), path);
        EXPECT_TRUE(fs::same_component(fs::entry_path(folder, c.exact).filename(), stdfs::path(c.wide)));
        EXPECT_EQ(fs::names_of(stdfs::path(L"inner") / c.wide), (std::vector<std::string>{"inner", c.exact}));
        EXPECT_FALSE(fs::is_valid_utf8(c.exact));
        auto from_text = fs::path_from_utf8(c.exact);
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_text.error().message, fs::kInvalidPathText);
        auto as_text = fs::path_to_utf8(path);
        ASSERT_FALSE(as_text);
        EXPECT_EQ(as_text.error().message, fs::kInvalidPathText);
        // For display the surrogate does become a replacement character, so this text must not be
        // used to reach the file.
        EXPECT_NE(fs::path_text(path).find("\xEF\xBF\xBD"), std::string::npos);
    }

    // A pair written as two halves is a second spelling no listing gives: it names no item.
    const std::string halves = "\xED\xA0\xBC\xED\xBE\xB5.vst3";
    const stdfs::path pair = folder / L"\U0001F3B5.vst3";
    test::write_file(pair, "a pair");
    EXPECT_NE(fs::entry_path(folder, halves), pair);
    auto open = fs::open_folder(folder);
    ASSERT_TRUE(open);
    auto refused = fs::open_read_at(*open, halves);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fs::kInvalidPathText);
    // Contrast with the refusal above: the form of a lone surrogate is a good name, so the system
    // is asked and answers that there is no such file.
    auto missing = fs::open_read_at(*open, cases[0].exact);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound) << io_error_text(missing.error());
}

// Takes the path-based calls beyond the 260 characters of MAX_PATH, and a folder handle opened
// there too.
TEST(FileSeamWindows, PathsLongerThanMaxPathAreMadeWrittenListedRenamedAndRemoved) {
    test::TempDir dir;
    const stdfs::path top = dir / "long";
    stdfs::path deep = top;
    // With a one-digit number each round adds 50 characters: the separator, "folder-", the digit,
    // a hyphen and 40 times "x". The loop stops as soon as the path is longer than 300.
    for (int i = 0; deep.native().size() <= 300; ++i) deep /= L"folder-" + std::to_wstring(i) + L"-" + std::wstring(40, L'x');
    ASSERT_GT(deep.native().size(), 300u);
    auto made = fs::create_dirs(deep);
    ASSERT_TRUE(made) << io_error_text(made.error());
    ASSERT_TRUE(fs::create_dir(deep / L"sub"));
    auto folder_info = fs::status(deep);
    ASSERT_TRUE(folder_info) << io_error_text(folder_info.error());
    EXPECT_TRUE(folder_info->is_directory());

    auto file = fs::create_new(deep / L"Synth.dll");
    ASSERT_TRUE(file) << io_error_text(file.error());
    ASSERT_TRUE(file->write_all("long"));
    file->close();
    ASSERT_TRUE(fs::write_record_file(deep / L"record.json", "{}"));
    ASSERT_TRUE(fs::hard_link(deep / L"Synth.dll", deep / L"Linked.dll"));
    EXPECT_EQ(fs::read_to_string(deep / L"Linked.dll").value_or(""), "long");
    // Written with the other separator and `.` and `..` as the system takes them.
    std::wstring slashed = (deep / L"sub" / L".." / L"." / L"Synth.dll").native();
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    EXPECT_EQ(fs::read_to_string(stdfs::path(slashed)).value_or(""), "long");

    auto listed = fs::list_dir(deep);
    ASSERT_TRUE(listed) << io_error_text(listed.error());
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name);
    // Four names: the record's temporary file is gone, and capitals sort before small letters.
    EXPECT_EQ(names, (std::vector<std::string>{"Linked.dll", "Synth.dll", "record.json", "sub"}));

    // Moves the file into another folder, with both paths over the limit.
    auto renamed = fs::rename_replace(deep / L"Synth.dll", deep / L"sub" / L"Renamed.dll");
    ASSERT_TRUE(renamed) << io_error_text(renamed.error());
    EXPECT_TRUE(fs::exists_nofollow(deep / L"sub" / L"Renamed.dll"));
    EXPECT_FALSE(fs::exists_nofollow(deep / L"Synth.dll"));
    auto folder = fs::open_folder(deep / L"sub");
    ASSERT_TRUE(folder) << io_error_text(folder.error());
    auto at = fs::create_new_at(*folder, "At.dll");
    ASSERT_TRUE(at) << io_error_text(at.error());
    at->close();
    *folder = fs::Folder();

    ASSERT_TRUE(fs::remove_file(deep / L"Linked.dll"));
    // Holds "Renamed.dll" and "At.dll" by now; removing one folder must not turn into removing a
    // tree.
    EXPECT_FALSE(fs::remove_dir(deep / L"sub"));  // not empty
    // Starts from a short path and grows past the limit on the way down, so the walk has to handle
    // the change itself.
    auto removed = fs::remove_all(top);
    ASSERT_TRUE(removed) << io_error_text(removed.error());
    EXPECT_FALSE(fs::exists_nofollow(top));
}

TEST(FileSeamWindows, TheCanonicalFormOfALongPathIsThePlainOne) {
    test::TempDir dir;
    stdfs::path deep = dir / "long";
    for (int i = 0; deep.native().size() <= 300; ++i) deep /= L"folder-" + std::to_wstring(i) + L"-" + std::wstring(40, L'x');
    ASSERT_TRUE(fs::create_dirs(deep));
    auto of_deep = fs::canonical(deep);
    ASSERT_TRUE(of_deep) << io_error_text(of_deep.error());
    // The temporary folder may be spelled in another way than its canonical form, so the long path
    // is compared with the canonical one.
    auto of_dir = fs::canonical(dir.path());
    ASSERT_TRUE(of_dir);
    EXPECT_EQ(of_deep->filename(), deep.filename());
    EXPECT_TRUE(of_deep->native().starts_with(of_dir->native())) << of_deep->string();
    EXPECT_GT(of_deep->native().size(), 300u);
    // The prefix for long paths must not leak out, or results for long and short paths could not
    // be compared with each other.
    EXPECT_FALSE(of_deep->native().starts_with(L"\\\\?\\"));
    ASSERT_TRUE(fs::remove_all(dir / "long"));
}

TEST(FileSeamWindows, IdentityIsTheVolumeAndTheFileIndex) {
    test::TempDir dir;
    test::write_file(dir / "a.dll", "x");
    // Two names for one file: volume, index and a link count of 2 have to agree for both.
    ASSERT_TRUE(fs::hard_link(dir / "a.dll", dir / "b.dll"));
    auto a = fs::status(dir / "a.dll");
    auto b = fs::status(dir / "b.dll");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->device, b->device);
    EXPECT_EQ(a->inode, b->inode);
    EXPECT_EQ(a->link_count, 2u);
    // The content is the same as in "a.dll" but the file is another, so its index must differ.
    test::write_file(dir / "c.dll", "x");
    auto c = fs::status(dir / "c.dll");
    ASSERT_TRUE(c);
    EXPECT_NE(a->inode, c->inode);
}

TEST(FileSeamWindows, OwnersAreSecurityIdentifiers) {
    test::TempDir dir;
    test::write_file(dir / "a.dll", "x");
    auto folder = fs::open_folder(dir.path());
    ASSERT_TRUE(folder);
    auto file = fs::open_read_at(*folder, "a.dll");
    ASSERT_TRUE(file);
    // Asked once through the open file and once by name in its folder; the two answers have to be
    // equal as a whole.
    auto by_handle = fs::owner_of(*file);
    auto by_name = fs::owner_at(*folder, "a.dll");
    ASSERT_TRUE(by_handle && by_name);
    // The text form of a security identifier starts with "S-", followed by its revision, 1.
    EXPECT_TRUE(by_handle->sid.starts_with("S-1-")) << by_handle->sid;
    EXPECT_EQ(*by_handle, *by_name);
    // Neither component exists, so the search climbs to the temporary folder, whose owner is
    // compared below.
    auto nearest = fs::owner_of_nearest(dir / "missing" / "deeper");
    ASSERT_TRUE(nearest) << io_error_text(nearest.error());
    auto of_folder = fs::owner_of(*folder);
    ASSERT_TRUE(of_folder);
    EXPECT_EQ(nearest->sid, of_folder->sid);
}

TEST(FileSeamWindows, TheWindowsFolderAndTheRootsOfProgramFoldersAreTheSystems) {
    wchar_t windows[MAX_PATH + 1];
    // The returned length leaves out the closing null, so it is the exact length for the path
    // built from it. The folder is asked from the system, since Windows need not be on drive C.
    UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
    ASSERT_GT(length, 0u);
    const stdfs::path system(std::wstring(windows, length));
    wchar_t program_files[MAX_PATH + 1];
    DWORD got = ::GetEnvironmentVariableW(L"ProgramFiles", program_files, MAX_PATH + 1);
    ASSERT_GT(got, 0u);
    const stdfs::path programs(std::wstring(program_files, got));
    test::TempDir dir;
    struct Case {
        stdfs::path path;
        bool system;
    };
    // The Windows folder counts with all that is shown below it, but the program folder counts
    // only as itself: vendors and shared plug-in folders inside it are places where plug-ins are
    // installed. The root of the drive counts too, though the temporary folder does not.
    const Case cases[] = {
        {system.root_path(), true},
        {system, true},
        {system / "System32" / "drivers", true},
        {programs, true},
        {programs / "Common Files" / "VST3", false},
        {programs / "Vendor", false},
        {dir.path(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(system_folders::is_operating_system_folder(c.path), c.system) << c.path;
}

}  // namespace
}  // namespace kb
#endif
