/*
 * Checks where the program keeps its data and how its settings file survives damage, failed writes
 * and parallel saves. Each test works in a private base and home folder set up by CoreTest. Paths
 * are worked out by resolve_paths(), so a test that prepares a legacy folder does so first and
 * then calls it again. The settings tests go through save_settings(), which merges and returns the
 * result, and load_settings(), and often compare the file's exact bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "tests/core/core_fixture.h"
#include "velmora/common.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::CoreTest;
using velmora::testing::read_file;
using velmora::testing::TmpfsMount;
using velmora::testing::unreadable_copies;
using velmora::testing::write_file;

class Paths : public CoreTest {};

TEST_F(Paths, DerivedFromTheBaseAndHome) {
    const auto& p = common::resolve_paths();
    EXPECT_EQ(p.appdata_dir, root / "base" / "Velmora");
    EXPECT_EQ(p.settings_file, root / "base" / "Velmora" / "settings.json");
    EXPECT_EQ(p.log_dir, root / "base" / "Velmora" / "logs");
    EXPECT_EQ(p.device_backup_dir, root / "base" / "Velmora" / "MobileBackup");
    EXPECT_EQ(p.default_dest, root / "home" / "Velmora Backups");  // home, not LOCALAPPDATA
    // The separate accessor must agree with the resolved set, since the settings tests build on
    // it.
    EXPECT_EQ(common::appdata_dir(), p.appdata_dir);
    // Nothing is created at start-up.
    EXPECT_FALSE(fs::exists(root / "base"));
    EXPECT_EQ(common::load_settings(), Json::object());
}

TEST_F(Paths, LegacyFolderMovesIntoPlaceUnlessTheCurrentOneExists) {
    // The first two fields say which folders exist beforehand, legacy_after whether the old one
    // remains. settings_from is the dest value that must be read afterwards, empty when there is
    // no settings file.
    struct Case { bool legacy, current; bool legacy_after; std::string settings_from; } cases[] = {
        {false, false, false, ""},
        {true, false, false, "legacy"},   // renamed, with its contents
        {true, true, true, "current"},    // both: the legacy folder is left alone
        {false, true, false, "current"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / "base");
        if (c.legacy) write_file(root / "base" / "Dunmarrow" / "settings.json", R"({"dest": "legacy"})");
        if (c.legacy) write_file(root / "base" / "Dunmarrow" / "logs" / "old.log", "x");
        if (c.current) write_file(root / "base" / "Velmora" / "settings.json", R"({"dest": "current"})");
        // The move happens inside this call, so the folders above have to be in place before it.
        const auto& p = common::resolve_paths();
        EXPECT_EQ(p.appdata_dir, root / "base" / "Velmora");
        EXPECT_EQ(fs::exists(root / "base" / "Dunmarrow"), c.legacy_after);
        Json settings = common::load_settings();
        EXPECT_EQ(settings.value("dest", std::string()), c.settings_from);
        // Only in this case is the folder renamed; the log shows that everything in it moved
        // along, not just the settings.
        if (c.legacy && !c.current) {
            EXPECT_TRUE(fs::exists(root / "base" / "Velmora" / "logs" / "old.log"));
        }
    }
}

TEST_F(Paths, ALegacyFileIsNotAFolderToMove) {
    write_file(root / "base" / "Dunmarrow", "a file of the same name");
    EXPECT_EQ(common::resolve_paths().appdata_dir, root / "base" / "Velmora");
    EXPECT_EQ(read_file(root / "base" / "Dunmarrow"), "a file of the same name");
}

TEST_F(Paths, FailedLegacyRenameRunsFromTheLegacyFolder) {
    // A mount point cannot be renamed: the stand-in for a file held open.
    TmpfsMount legacy(root / "base" / "Dunmarrow");
    VELMORA_REQUIRE_MOUNT(legacy);
    // Written after the mount, because a file put there earlier would be hidden beneath it.
    write_file(root / "base" / "Dunmarrow" / "settings.json", R"({"dest": "legacy"})");
    const auto& p = common::resolve_paths();
    EXPECT_EQ(p.appdata_dir, root / "base" / "Dunmarrow");
    EXPECT_EQ(p.settings_file, root / "base" / "Dunmarrow" / "settings.json");
    EXPECT_EQ(p.log_dir, root / "base" / "Dunmarrow" / "logs");
    EXPECT_EQ(p.device_backup_dir, root / "base" / "Dunmarrow" / "MobileBackup");
    EXPECT_EQ(common::load_settings()["dest"], "legacy");
    // Saving must merge into the legacy file: dest stays and the new key follows it. Writing to
    // the usual folder instead would split the settings over two places.
    common::save_settings({{"icloud_email", "a@b.c"}});
    EXPECT_EQ(read_file(root / "base" / "Dunmarrow" / "settings.json"),
              "{\r\n  \"dest\": \"legacy\",\r\n  \"icloud_email\": \"a@b.c\"\r\n}");
    EXPECT_FALSE(fs::exists(root / "base" / "Velmora"));
}

class Settings : public CoreTest {};

// The merge works on top-level keys. Saving options replaces that whole object, so delete_after is
// gone, while the unknown key future keeps its value and its place and the new dest goes last.
TEST_F(Settings, FileBytesMergeOrderAndUnknownKeys) {
    write_file(common::settings_file(), R"({"future": {"x": [1, 2]}, "options": {"delete_after": true}})");
    common::save_settings({{"options", {{"photo_layout", "date"}}}});
    Json merged = common::save_settings({{"dest", "/media/u/Fotos \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7"}});
    // The file is plain ASCII with Windows line ends and no final newline. Characters beyond ASCII
    // are escaped, the camera U+1F4F7 as the surrogate pair d83d dcf7, and must read back as the
    // same UTF-8.
    EXPECT_EQ(read_file(common::settings_file()),
              "{\r\n"
              "  \"future\": {\r\n"
              "    \"x\": [\r\n"
              "      1,\r\n"
              "      2\r\n"
              "    ]\r\n"
              "  },\r\n"
              "  \"options\": {\r\n"
              "    \"photo_layout\": \"date\"\r\n"
              "  },\r\n"
              "  \"dest\": \"/media/u/Fotos \\u00e9t\\u00e9 \\ud83d\\udcf7\"\r\n"
              "}");
    EXPECT_EQ(common::load_settings(), merged);
    EXPECT_EQ(common::load_settings()["dest"], "/media/u/Fotos \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7");
}

TEST_F(Settings, DamagedFileReadsEmptyAndIsKeptAside) {
    // Two cases are valid JSON but not an object, one is broken and one is empty; all four count
    // as unreadable.
    struct Case { std::string content; } cases[] = {{"[1, 2, 3]"}, {"{not json"}, {""}, {"\"text\""}};
    for (const auto& c : cases) {
        fs::remove_all(common::appdata_dir());
        write_file(common::settings_file(), c.content);
        EXPECT_EQ(common::load_settings(), Json::object()) << c.content;
        common::save_settings({{"options", {{"delete_after", false}}}});
        EXPECT_EQ(read_file(common::settings_file()),
                  "{\r\n  \"options\": {\r\n    \"delete_after\": false\r\n  }\r\n}");
        auto aside = unreadable_copies(common::appdata_dir(), "settings.json");
        // Exactly one copy, although the damaged file was met by a load and then by a save. The
        // size is asserted because aside[0] is read next.
        ASSERT_EQ(aside.size(), 1u) << c.content;
        EXPECT_EQ(read_file(aside[0]), c.content);
    }
}

TEST_F(Settings, WriteFailureIsSwallowed) {
    // The data folder's place is taken by a file: nothing can be written.
    write_file(root / "base" / "Velmora", "not a folder");
    // The caller still gets the merged settings and no exception, so it can carry on with them for
    // this session.
    Json merged = common::save_settings({{"dest", "/x"}});
    EXPECT_EQ(merged["dest"], "/x");
    EXPECT_EQ(read_file(root / "base" / "Velmora"), "not a folder");
}

// Each save reads, merges and rewrites the whole file. Without a lock around all three steps, one
// thread could write back an older state and drop another's key. Each thread owns one key, whose
// last value is 24.
TEST_F(Settings, ConcurrentSavesLoseNoKey) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) common::save_settings({{"k" + std::to_string(t), i}});
        });
    for (auto& th : threads) th.join();
    Json s = common::load_settings();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(s["k" + std::to_string(t)], 24);
}

TEST_F(Settings, AFullDiskKeepsTheOldFile) {
    // Mounted on the data folder itself, so filling it up affects no other folder.
    TmpfsMount disk(common::appdata_dir());
    VELMORA_REQUIRE_MOUNT(disk);
    common::save_settings({{"dest", "/media/backup"}});
    const std::string before = read_file(common::settings_file());
    {
        // Fill every byte left on the data folder's drive.
        std::FILE* filler = std::fopen((common::appdata_dir() / "filler").string().c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::string block(1 << 16, 'x');
        // fwrite may succeed by filling its buffer alone; the flush makes a full disk show up. The
        // filler stays in place, so the save below finds no room.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    Json merged = common::save_settings({{"options", {{"note", std::string(200000, 'n')}}}});
    EXPECT_EQ(merged["dest"], "/media/backup");
    // The old file must be unchanged byte for byte, which rules out truncating it before the new
    // content is safely written.
    EXPECT_EQ(read_file(common::settings_file()), before);
    EXPECT_EQ(common::load_settings()["dest"], "/media/backup");
    EXPECT_FALSE(fs::exists(common::appdata_dir() / "settings.json.tmp"));
}
