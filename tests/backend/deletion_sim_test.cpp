// Deletion after copy end to end: the simulated iPhone over the real
// libimobiledevice, real copies on the PC, and a fake photo library as the deletion
// channel (a script over the simulator's served folder, started through
// VELMORA_DELETE_CHANNEL as the real channel would be).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "platform/device/device_services.h"
#include "tests/backend/backend_fixture.h"
#include "tests/support/phone_sim.h"
#include "velmora/ptp/ptp.h"
#include "velmora/content_hash.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string UDID = "00008110-00AABBCCDDEEFF01";

struct PhoneFile {
    std::string rel;  // below DCIM
    std::string bytes;
};

class DeletionSim : public testing::BackendFixture {
protected:
    DeletionSim() : dcim(root / "phone" / "DCIM"), capture(root / "channel") {
        fs::create_directories(dcim);
        fs::create_directories(capture);
        real_deletion = true;
    }
    ~DeletionSim() override { ::unsetenv(ptp::CHANNEL_ENV); }

    void start(const nlohmann::json& faults) {
        auto device = testing::PhoneSim::device(UDID, dcim, device_name);
        for (auto& [k, v] : faults.items()) device[k] = v;
        sim = std::make_unique<testing::PhoneSim>(nlohmann::json{{"devices", {device}}});
        services = device::open_device_services();
    }

    // The fake library: `library` deletes every file of a wanted stem, newest album
    // first; `notfound` shows none of them.
    void install_channel(const std::string& mode) {
        fs::path script = capture / "channel.sh";
        write_file(script, "#!/bin/sh\n"
                           "cp \"$1\" '" + (capture / "names.txt").string() + "'\n"
                           "dcim='" + dcim.string() + "'\n"
                           "mode='" + mode + "'\n"
                           "n=0; for s in $(tr -d '\\r' < \"$1\"); do n=$((n+1)); done\n"
                           "echo \"TARGETS $n\"\n"
                           "for stem in $(tr -d '\\r' < \"$1\" | tr 'A-Z' 'a-z'); do\n"
                           "  hit=\n"
                           "  if [ \"$mode\" = library ]; then\n"
                           "    for album in $(ls -r \"$dcim\"); do\n"
                           "      for f in \"$dcim/$album\"/*; do\n"
                           "        [ -f \"$f\" ] || continue\n"
                           "        name=${f##*/}; s=$(printf '%s' \"${name%.*}\" | tr 'A-Z' 'a-z')\n"
                           "        if [ \"$s\" = \"$stem\" ]; then rm -f \"$f\"; hit=1; echo \"SENT $name\"; fi\n"
                           "      done\n"
                           "    done\n"
                           "  fi\n"
                           "  if [ -n \"$hit\" ]; then echo \"GONE $stem\"; else echo \"NOTFOUND $stem\"; fi\n"
                           "done\n"
                           "echo DONE\n");
        fs::permissions(script, fs::perms::owner_all);
        ::setenv(ptp::CHANNEL_ENV, script.c_str(), 1);
    }

    PhotoBackupResult run(bool delete_after) {
        Options o;
        o.delete_after = delete_after;
        return run_with(*services, UDID, o);
    }

    std::set<std::string> left_on_phone() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dcim))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), dcim).generic_string());
        return out;
    }

    std::optional<std::string> names_handed_over() const {
        if (!fs::exists(capture / "names.txt")) return std::nullopt;
        return read_file(capture / "names.txt");
    }

    fs::path dcim, capture;
    std::unique_ptr<testing::PhoneSim> sim;
    std::shared_ptr<device::DeviceServices> services;
};

struct Case {
    std::string name;
    std::vector<PhoneFile> files;
    nlohmann::json faults;
    // Before the run with deletion; a first run without deletion comes before it when set.
    std::function<void(const fs::path& device_dir)> between_runs;
    std::string channel;  // "library" or "notfound"
    std::set<std::string> left;
    std::optional<std::string> names;  // what the channel was handed; nullopt: never started
    std::vector<std::string> lines;    // among the reports
    std::string summary;
};

class DeletionSimCases : public DeletionSim, public ::testing::WithParamInterface<Case> {};

TEST_P(DeletionSimCases, OnlyProvenItemsLeaveThePhone) {
    const Case& c = GetParam();
    for (const auto& f : c.files) write_file(dcim / f.rel, f.bytes);
    start(c.faults.is_null() ? nlohmann::json::object() : c.faults);
    install_channel(c.channel);
    if (c.between_runs) {
        run(false);
        c.between_runs(device_dir());
        clear();
    }
    run(true);
    EXPECT_EQ(left_on_phone(), c.left) << all_lines();
    EXPECT_EQ(names_handed_over(), c.names);
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(line)) << line << "\n---\n" << all_lines();
    EXPECT_TRUE(has_line_containing(c.summary)) << all_lines();
    EXPECT_EQ(final_pct, 100.0);
}

const std::vector<Case> CASES = {
    {"ACopyDamagedAfterItWasRecordedStays",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}, {"100APPLE/IMG_0002.JPG", "BBBB"}},
     {},
     [](const fs::path& device_dir) { write_file(device_dir / "IMG_0001.JPG", "AAAX"); },
     "library",
     {"100APPLE/IMG_0001.JPG"},
     "img_0002",
     {},
     "Photos done: 0 copied, 2 already backed up, 0 failed. Deleted 1 from the iPhone."},
    {"SameNameSameSizeNeverRemovesTheOtherFile",
     {{"100APPLE/IMG_0001.JPG", "AAAA"}, {"110APPLE/IMG_0001.JPG", "BBBB"}, {"100APPLE/IMG_0002.JPG", "CC"}},
     {},
     [](const fs::path& device_dir) {
         // An older manifest, without hashes, that took both phone files for one PC file.
         fs::path one = device_dir / "IMG_0001.JPG";
         write_file(one, "AAAA");
         fs::remove(device_dir / "IMG_0001 (110APPLE).JPG");
         fs::remove(device_dir / "IMG_0002.JPG");
         nlohmann::json entry{{"size", 4}, {"dest", one.string()}, {"volume", "/"}, {"when", "2024-05-01T10:00:00"}};
         nlohmann::json items{{"/DCIM/100APPLE/IMG_0001.JPG", entry}, {"/DCIM/110APPLE/IMG_0001.JPG", entry}};
         write_file(manifest::manifest_path(UDID), nlohmann::json{{"udid", UDID}, {"updated", ""}, {"items", items}}.dump());
         manifest::clear_cache_for_tests();
     },
     "library",
     {"100APPLE/IMG_0001.JPG", "110APPLE/IMG_0001.JPG"},
     "img_0002",
     {"    Keeping 1 item(s) on the iPhone - not every file of them is backed up yet."},
     "Deleted 1 from the iPhone (1 kept)."},
    {"ALivePhotoWithOnlyItsStillCopiedStays",
     {{"100APPLE/IMG_0005.HEIC", "still"}, {"100APPLE/IMG_0005.MOV", "video"}, {"100APPLE/IMG_0006.JPG", "other"}},
     {{"fail_read", {"/DCIM/100APPLE/IMG_0005.MOV"}}},
     nullptr,
     "library",
     {"100APPLE/IMG_0005.HEIC", "100APPLE/IMG_0005.MOV"},
     "img_0006",
     {"    Keeping 1 item(s) on the iPhone - not every file of them is backed up yet.",
      "Copy verified. Removing 1 item(s) from the iPhone's photo library..."},
     "Photos done: 2 copied, 0 already backed up, 1 failed. Deleted 1 from the iPhone (1 kept)."},
    {"AFileTheScanMissedKeepsItsItem",
     {{"100APPLE/IMG_0007.JPG", "jpeg"}, {"100APPLE/IMG_0007.MOV", "not scanned"}, {"100APPLE/IMG_0008.JPG", "x"}},
     {{"fail_stat", {"/DCIM/100APPLE/IMG_0007.MOV"}}},
     nullptr,
     "library",
     {"100APPLE/IMG_0007.JPG", "100APPLE/IMG_0007.MOV"},
     "img_0008",
     {"    Keeping 1 item(s) on the iPhone - not every file of them is backed up yet."},
     "Deleted 1 from the iPhone (1 kept)."},
    {"ItemsNotInTheLibraryGoThroughTheFileService",
     {{"100APPLE/IMG_0001.HEIC", "h"}, {"100APPLE/IMG_0001.MOV", "m"}, {"101APPLE/IMG_0002.JPG", "j"}},
     {},
     nullptr,
     "notfound",
     {},
     "img_0001\r\nimg_0002",
     {"    2 item(s) not in the photo library - removing their files directly."},
     "Photos done: 3 copied, 0 already backed up, 0 failed. Deleted 3 from the iPhone."},
    {"NothingFullyVerifiedStartsNoChannel",
     {{"100APPLE/IMG_0009.JPG", "unreadable"}},
     {{"fail_read", {"/DCIM/100APPLE/IMG_0009.JPG"}}},
     nullptr,
     "library",
     {"100APPLE/IMG_0009.JPG"},
     std::nullopt,
     {"Nothing is fully verified yet - keeping every photo on the iPhone."},
     "Photos done: 0 copied, 0 already backed up, 1 failed. Deleted 0 from the iPhone."},
};

INSTANTIATE_TEST_SUITE_P(Phone, DeletionSimCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeletionSim, ACopyRecordsTheHashOfWhatCameAndTheWarningNamesADamagedCopy) {
    write_file(dcim / "100APPLE/IMG_0001.JPG", "AAAA");
    start(nlohmann::json::object());
    install_channel("library");
    run(false);
    ContentHash expected;
    expected.update("AAAA", 4);
    EXPECT_EQ(manifest_file_items()["/DCIM/100APPLE/IMG_0001.JPG"]["xxh128"], expected.hex());
    fs::path copy = device_dir() / "IMG_0001.JPG";
    write_file(copy, "AAAX");
    clear();
    run(true);
    EXPECT_TRUE(has_line("    Keeping /DCIM/100APPLE/IMG_0001.JPG on the iPhone - its copy " + copy.string() +
                         " does not match what was copied from the iPhone."))
        << all_lines();
    EXPECT_EQ(kind_of("    Keeping /DCIM/100APPLE/IMG_0001.JPG on the iPhone - its copy " + copy.string() +
                      " does not match what was copied from the iPhone."),
              "warn");
}

}  // namespace
}  // namespace velmora::backend
