// The Windows file layer on real files: folders from the environment, volumes and
// free space, whole-or-nothing writes, names that must not be taken, reads that
// refuse to leave their folder, long paths and names beyond ASCII.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::read_file;
using velmora::testing::set_env;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

// Goes through char8_t because a path made from a plain std::string is read in the active code
// page on Windows, which would garble these bytes.
fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A symbolic link, as an unprivileged user makes one; false where none was made
// (refused, or, as under Wine 8, reported made but absent).
bool make_link(const fs::path& link, const fs::path& target, bool folder) {
    // Windows tells folder links from file links when they are made, so the caller has to say
    // which one the target needs.
    DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    // Asks about the link itself, since this call does not follow it; the reparse bit proves a
    // link and not a plain file or folder.
    DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The modification time of a file, in 100 ns steps (the standard library's answer
// on this C runtime has whole seconds only).
std::uint64_t write_time(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Zero stands for a file that cannot be read, which no expected time below equals.
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

}  // namespace

TEST(FsWindows, HomeAndDataBaseFoldersComeFromTheProfile) {
    set_env("USERPROFILE", "C:\\Users\\u");
    set_env("LOCALAPPDATA", "D:\\Data\\Local");
    // The folders need not exist: the values come back as they were set.
    EXPECT_EQ(platform::home_dir(), fs::path("C:\\Users\\u"));
    EXPECT_EQ(platform::data_base_dir(), fs::path("D:\\Data\\Local"));
    // Unset, the shell's known folders answer.
    set_env("USERPROFILE", nullptr);
    set_env("LOCALAPPDATA", nullptr);
    EXPECT_TRUE(platform::home_dir().is_absolute());
    EXPECT_TRUE(platform::data_base_dir().is_absolute());
}

TEST(FsWindows, VolumeOfAPathIsItsDriveRoot) {
    TempDir root;
    const std::string volume = platform::volume_of(root.path());
    // Shortest form is a letter, a colon and a backslash, as in "C:\"; the substr calls below rely
    // on that length.
    ASSERT_GE(volume.size(), 3u);
    EXPECT_EQ(volume.substr(1), ":\\");
    EXPECT_EQ(platform::volume_of(root / "not" / "yet" / "b.jpg"), volume);
    EXPECT_TRUE(platform::volume_attached(volume));
    EXPECT_TRUE(platform::volume_attached(volume.substr(0, 2)));  // without the separator too
    // A plain folder is no volume, nor is nothing.
    EXPECT_FALSE(platform::volume_attached(root.path().string()));
    EXPECT_FALSE(platform::volume_attached(""));

    // Only the prefix is fixed, as the rest depends on the machine. Searching with rfind from
    // position 0 can match at the start alone.
    const std::string identity = platform::volume_identity(root.path());
    EXPECT_EQ(identity.rfind("vol:", 0), 0u) << identity;
    // A path not made yet takes the identity of the volume it would land on.
    EXPECT_EQ(platform::volume_identity(root / "not" / "yet"), identity);

    EXPECT_GT(platform::free_bytes(root.path()), 0u);
    write_file(root / "a.txt", "x");
    EXPECT_GT(platform::free_bytes(root / "a.txt"), 0u);  // a file: its folder's volume
    // Unlike volume_of, which answers for paths not made yet, this needs the path to exist.
    EXPECT_THROW(platform::free_bytes(root / "missing"), fs::filesystem_error);
}

TEST(FsWindows, WriteFileAtomicReplacesOrLeavesTheOldFile) {
    TempDir root;
    const fs::path target = root / "m.json", tmp = root / "m.tmp";
    platform::write_file_atomic(target, tmp, "first");
    platform::write_file_atomic(target, tmp, "second");
    EXPECT_EQ(read_file(target), "second");
    EXPECT_FALSE(fs::exists(tmp));

    // A leftover at the fixed temporary name is replaced, never appended to.
    write_file(tmp, "leftover of a crash");
    platform::write_file_atomic(target, tmp, "third");
    EXPECT_EQ(read_file(target), "third");
    EXPECT_FALSE(fs::exists(tmp));

    // A move that cannot happen (a non-empty folder in the way): error, no leftovers.
    write_file(root / "taken" / "inside", "keep");
    EXPECT_THROW(platform::write_file_atomic(root / "taken", root / "taken.tmp", "new"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "taken.tmp"));
    EXPECT_EQ(read_file(root / "taken" / "inside"), "keep");

    // Dropped without a commit: the target stays, the temporary file goes.
    {
        // Takes only the target and picks its temporary name itself. The inner block ends its life
        // before the checks.
        platform::StagedFile staged(target);
        staged.write("never committed");
    }
    EXPECT_EQ(read_file(target), "third");
    // The two entries are m.json and taken. Counting finds a leftover whose name the test cannot
    // know.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
}

TEST(FsWindows, NewFilesAndRenamesNeverReplace) {
    TempDir root;
    {
        platform::NewFile file(root / "part");
        file.write("abc", 3);
        // Once closed, the file stays when the object goes, with no separate commit as a staged
        // file needs.
        file.close();
    }
    EXPECT_EQ(read_file(root / "part"), "abc");
    // Caught by hand because the code matters: it must be file_exists, so that callers can tell a
    // taken name from a refused one.
    try {
        platform::NewFile again(root / "part");
        ADD_FAILURE() << "a taken name was opened anew";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
    }
    // The refused opening must not have emptied the file on its way to failing.
    EXPECT_EQ(read_file(root / "part"), "abc");

    write_file(root / "other", "other");
    // An ordinary rename would replace the target silently. The refused one also leaves the source
    // in place, which the next rename depends on.
    EXPECT_THROW(platform::rename_no_replace(root / "part", root / "other"), fs::filesystem_error);
    EXPECT_EQ(read_file(root / "other"), "other");
    platform::rename_no_replace(root / "part", root / "final");
    EXPECT_EQ(read_file(root / "final"), "abc");
    EXPECT_FALSE(fs::exists(root / "part"));
}

TEST(FsWindows, WriteAfterKeepsTheGoodPartAndRefusesAShorterFile) {
    TempDir root;
    const fs::path journal = root / "j";
    // The cases share one file and build on each other, so their order matters. keep counts the
    // leading bytes that stay: after "onetwo", keeping 3 cuts the file to "one" before "TWO" is
    // written.
    struct Case { std::uint64_t keep; std::string data; std::string after; } cases[] = {
        {0, "one", "one"},          // made anew
        {3, "two", "onetwo"},       // appended
        {3, "TWO", "oneTWO"},       // a torn tail cut off first
        {0, "new", "new"},          // anew again, whatever stood there
    };
    for (const auto& c : cases) {
        platform::write_after(journal, c.keep, c.data);
        EXPECT_EQ(read_file(journal), c.after) << c.keep << " " << c.data;
    }
    // Only 3 bytes stand there, so 10 cannot be kept; the call fails instead of filling the gap,
    // and the file is left as it was.
    EXPECT_THROW(platform::write_after(journal, 10, "x"), fs::filesystem_error);
    EXPECT_EQ(read_file(journal), "new");
}

TEST(FsWindows, ReadsBelowAFolderStayInsideIt) {
    TempDir root;
    write_file(root / "backup" / "ab" / "abcdef", "stored");
    // Lies just outside the backup folder and really exists, so a refused path to it fails for
    // leaving the folder and not because nothing is there.
    write_file(root / "secret", "outside");
    platform::Folder folder(root / "backup");
    EXPECT_EQ(platform::InFile::open_below(folder, "ab/abcdef").read_all(), "stored");
    // The same read with the folder given as a path instead of an opened one.
    EXPECT_EQ(platform::InFile::open_below(root / "backup", fs::path("ab") / "abcdef").read_all(), "stored");
    // Two paths climb out with "..", one names an NTFS stream of a good file, "ab" is a folder,
    // "missing" is not there, and the last starts at a drive.
    const char* refused[] = {"../secret", "ab/../../secret", "ab/abcdef:stream", "ab", "missing", "C:/secret"};
    for (const char* relative : refused)
        EXPECT_THROW(platform::InFile::open_below(folder, relative), fs::filesystem_error) << relative;

    // Kept for the end, so that where links cannot be made the checks above have already run.
    if (!make_link(root / "backup" / "link", root.path(), true) ||
        !make_link(root / "backup" / "file-link", root / "secret", false))
        GTEST_SKIP() << "symbolic links cannot be made here (Wine 8 does not make them)";
    // Reported as the link it is, not as the folder behind it.
    EXPECT_EQ(platform::entry_kind(root / "backup" / "link"), platform::EntryKind::other);
    // The link leads to the folder that holds secret, so following it would find a readable file.
    EXPECT_THROW(platform::InFile::open_below(folder, "link/secret"), fs::filesystem_error);
    EXPECT_THROW(platform::InFile::open_below(folder, "file-link"), fs::filesystem_error);
    // Through the link this would make a folder outside the backup, at the spot checked next.
    EXPECT_THROW(platform::make_folders_below(root / "backup", "link/new"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "new"));
    // Replacing a link replaces the link, never what it leads to.
    platform::write_file_atomic(root / "backup" / "file-link", root / "backup" / "t.tmp", "replaced");
    EXPECT_EQ(read_file(root / "secret"), "outside");
    // A real file now stands under the name, no longer a link.
    EXPECT_EQ(platform::entry_kind(root / "backup" / "file-link"), platform::EntryKind::file);
}

TEST(FsWindows, LongPathsAndNamesBeyondAscii) {
    TempDir root;
    // The first path has three names of 120 letters, 362 characters with separators and so past
    // the 260 of MAX_PATH, while each name stays within the 255 one component may have.
    struct Case { const char* what; fs::path relative; } cases[] = {
        {"beyond MAX_PATH", fs::path(std::string(120, 'a')) / std::string(120, 'b') / std::string(120, 'c')},
        {"letters and an emoji", utf8_path("Fotos \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7") / utf8_path("\xD0\x96")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes every level and returns the full path of the deepest one, which the steps below
        // use.
        const fs::path folder = platform::make_folders_below(root.path(), c.relative);
        EXPECT_EQ(platform::entry_kind(folder), platform::EntryKind::folder);
        platform::write_file_atomic(folder / "m.json", folder / "m.tmp", "whole");
        // Starts with the wrong answer, so the call has to clear it; the same trick runs the other
        // way after the loop.
        bool missing = true;
        // An absent result becomes "?" and fails the comparison instead of being dereferenced.
        EXPECT_EQ(platform::read_regular_file(folder / "m.json", missing).value_or("?"), "whole");
        EXPECT_FALSE(missing);
        EXPECT_EQ(platform::InFile::open_below(root.path(), c.relative / "m.json").read_all(), "whole");
        EXPECT_EQ(platform::entry_kind(folder / "m.json"), platform::EntryKind::file);
        platform::flush_to_disk(folder / "m.json");
        // Folders must be accepted as well as files.
        platform::flush_to_disk(folder);
    }
    bool missing = false;
    EXPECT_FALSE(platform::read_regular_file(root / "none", missing));
    EXPECT_TRUE(missing);
    // No content, yet not missing: the flag separates a name that is free from one held by
    // something that is no regular file.
    EXPECT_FALSE(platform::read_regular_file(root.path(), missing));  // a folder
    EXPECT_FALSE(missing);
    EXPECT_EQ(platform::entry_kind(root / "none"), platform::EntryKind::none);
}

TEST(FsWindows, FileTimesAreSetToTheSecondAndBeyond) {
    TempDir root;
    write_file(root / "a", "a");
    write_file(root / "b", "b");
    // Quarters are exact in binary, so the fractions turn into 100 ns steps without rounding: 0.25
    // s is 2,500,000 of them.
    ASSERT_TRUE(platform::set_file_times(root / "a", 1700000000.25));
    ASSERT_TRUE(platform::set_file_times(root / "b", 1700000010.75));
    // The difference does not depend on where counting starts, so it tests the fraction apart from
    // the epoch.
    EXPECT_EQ(write_time(root / "b") - write_time(root / "a"), 105000000u);  // 10.5 s
    // 2023-11-14 22:13:20.25 UTC, counted from 1601.
    EXPECT_EQ(write_time(root / "a"), (1700000000ull + 11644473600ull) * 10000000ull + 2500000u);
    // Failure comes back as false here, not as an exception.
    EXPECT_FALSE(platform::set_file_times(root / "missing", 1700000000));
}

TEST(FsWindows, LettersDigitsAndLowerCase) {
    // Characters without a lower case, such as digits, Chinese characters and signs, come back
    // unchanged. Code points are char32_t because the last one needs two UTF-16 units.
    struct Case { char32_t cp; bool letter_or_digit; char32_t lower; } cases[] = {
        {U'A', true, U'a'},          {U'7', true, U'7'},           {U'!', false, U'!'},
        {U' ', false, U' '},         {U'\u00C9', true, U'\u00E9'}, {U'\u0416', true, U'\u0436'},
        {U'\u03A3', true, U'\u03C3'}, {U'\u0663', true, U'\u0663'}, {U'\u4E2D', true, U'\u4E2D'},
        {U'\u2014', false, U'\u2014'}, {U'\U0001F4F7', false, U'\U0001F4F7'},
    };
    for (const auto& c : cases) {
        // Cast to a number so a failure prints the code point in hex.
        EXPECT_EQ(platform::is_letter_or_digit(c.cp), c.letter_or_digit) << std::hex << unsigned(c.cp);
        EXPECT_EQ(platform::lower_case(c.cp), c.lower) << std::hex << unsigned(c.cp);
    }
}

TEST(FsWindows, TemporaryFoldersAreNewEachTime) {
    // Both exist at the same time under one prefix, so the second call has to find another name.
    const fs::path a = platform::make_temp_dir("velmora-t-"), b = platform::make_temp_dir("velmora-t-");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_EQ(a.filename().string().rfind("velmora-t-", 0), 0u);
    fs::remove(a);
    fs::remove(b);
}
