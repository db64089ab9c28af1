// The file-service behaviour engines rely on, checked on both real clients
// (libimobiledevice's and Velmora's own) against the simulated iPhone and on the
// in-memory fake with the same table, so the fake stays honest.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "velmora/device/afc_status.h"
#include "tests/device/device_test_support.h"
#include "tests/support/fake_device.h"

namespace velmora::device {
namespace {

using testing::FakeDeviceServices;
using testing::FakePhone;

// A real client over a simulated phone, or the fake loaded from kTree.
class AfcContract : public ::testing::TestWithParam<std::string> {
protected:
    // The parameter decides only how services_ is made. From connect on, the fake and the real
    // clients take the same path, so the tests need not know which one they have.
    void SetUp() override {
        if (GetParam() == "fake") {
            auto phone = std::make_shared<FakePhone>(kPaired);
            for (const auto& f : kTree) {
                auto& file = phone->add_file(f.path, f.bytes, f.mtime);
                // The faults are carried over from the table too, so that the fake fails for the
                // same files as it is expected to on the simulated phone.
                file.fail_stat = f.fail_stat;
                file.fail_read = f.fail_read;
            }
            // kTree lists files, and a folder without any cannot follow from it, so the empty one
            // is added by name.
            phone->add_folder("/DCIM/102EMPTY");
            fake_phone_ = phone;
            services_ = std::make_shared<FakeDeviceServices>(std::vector{phone});
        } else {
            sim_ = std::make_unique<SimulatedPhones>();
            services_ = open_client(GetParam());
        }
        lockdown_ = services_->connect(kPaired, {});
        afc_ = lockdown_->start_afc();
    }

    // Set only for the fake; a test uses that to tell when it may add to the phone's tree.
    std::shared_ptr<FakePhone> fake_phone_;
    // Members are destroyed from the last to the first: the file client, then the lockdown
    // session, then the services, and the simulated phones only when nothing uses them any more.
    std::unique_ptr<SimulatedPhones> sim_;
    std::shared_ptr<DeviceServices> services_;
    std::unique_ptr<Lockdown> lockdown_;
    std::unique_ptr<AfcClient> afc_;
};

TEST_P(AfcContract, ListsNamesWithoutDotEntries) {
    auto names = afc_->list("/DCIM");
    // Compared as sets, so the order in which a client lists names is not part of the contract.
    // "." and ".." would show up as extra members.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"100APPLE", "101APPLE", "102EMPTY"}));
    EXPECT_TRUE(afc_->list("/DCIM/102EMPTY").empty());
}

TEST_P(AfcContract, StatGivesKindSizeAndTime) {
    EXPECT_EQ(afc_->stat("/DCIM").st_ifmt, "S_IFDIR");
    // A trailing slash must not change the answer.
    EXPECT_EQ(afc_->stat("/DCIM/100APPLE/").st_ifmt, "S_IFDIR");
    for (const auto& f : kTree) {
        // Files whose stat fails are covered by the failure table further down.
        if (f.fail_stat) continue;
        SCOPED_TRACE(f.path);
        FileStat st = afc_->stat(f.path);
        EXPECT_EQ(st.st_ifmt, "S_IFREG");
        EXPECT_EQ(st.st_size, static_cast<std::int64_t>(f.bytes.size()));
        // A file without a time in the table must come back without one, not with zero. The
        // presence is asserted first because the next line reads the value.
        ASSERT_EQ(st.st_mtime.has_value(), f.mtime.has_value());
        if (f.mtime) { EXPECT_NEAR(*st.st_mtime, *f.mtime, 1e-6); }
    }
}

TEST_P(AfcContract, WalkIsTopDownWithEachFilesStat) {
    std::vector<WalkFolder> folders;
    afc_->walk("/DCIM", [&](const WalkFolder& f) { folders.push_back(f); });

    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0].path, "/DCIM");
    // Holds the folders visited so far. For /DCIM/100APPLE the path up to the last slash is /DCIM,
    // which must already be in it; /DCIM itself would leave an empty parent, so it is let through
    // by name.
    std::set<std::string> seen{folders[0].path};
    std::set<std::string> files;
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.path);
        // Each folder comes after its parent.
        EXPECT_TRUE(seen.count(folder.path.substr(0, folder.path.rfind('/'))) || folder.path == "/DCIM");
        seen.insert(folder.path);
        // files and file_stats belong together by index, and the loop below relies on equal
        // lengths.
        ASSERT_EQ(folder.files.size(), folder.file_stats.size());
        for (const auto& name : folder.dirs) EXPECT_TRUE(name != "." && name != "..");
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            std::string path = folder.path + "/" + folder.files[i];
            files.insert(path);
            const PhoneFile& f = *std::find_if(kTree.begin(), kTree.end(), [&](auto& t) { return t.path == path; });
            // A file whose stat fails is still listed, without details.
            ASSERT_EQ(folder.file_stats[i].has_value(), !f.fail_stat) << path;
            if (!f.fail_stat) {
                EXPECT_EQ(folder.file_stats[i]->st_size, static_cast<std::int64_t>(f.bytes.size()));
            }
        }
    }
    // Every path was looked up in kTree above, so equal counts mean that none of its files was
    // left out.
    EXPECT_EQ(files.size(), kTree.size());
    EXPECT_EQ(seen, (std::set<std::string>{"/DCIM", "/DCIM/100APPLE", "/DCIM/101APPLE", "/DCIM/102EMPTY"}));
}

TEST_P(AfcContract, ReadsWholeFilesInMebibyteReads) {
    for (const auto& f : kTree) {
        // The unreadable file belongs to the failure table.
        if (f.fail_read) continue;
        SCOPED_TRACE(f.path);
        AfcFile file(*afc_, f.path);
        EXPECT_EQ(read_all(file), f.bytes);
    }
}

TEST_P(AfcContract, FailuresNameTheAfcStatusWithoutLookingLocked) {
    struct Case {
        const char* what;
        std::function<void(AfcClient&)> call;
        const char* text;
    };
    // The missing file has "locked" in its name. If a message quotes the path, a looks_locked that
    // merely searched the text for that word would be caught here. The `text` column is the part
    // of the message each client has to share.
    const std::vector<Case> cases = {
        {"open missing", [](AfcClient& a) { a.open("/DCIM/100APPLE/locked_closed.JPG", "r"); }, "object not found"},
        {"stat missing", [](AfcClient& a) { a.stat("/DCIM/100APPLE/locked_closed.JPG"); }, "object not found"},
        {"list missing", [](AfcClient& a) { a.list("/DCIM/999NONE"); }, "object not found"},
        {"failing stat", [](AfcClient& a) { a.stat(kFailStat); }, "AFC error"},
        {"failing read",
         [](AfcClient& a) {
             // The failure may come from opening or from reading; both happen inside the call, so
             // either counts.
             AfcFile file(a, kFailRead);
             read_all(file);
         },
         "AFC error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call(*afc_);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& e) {
            // The source tells the file service's failures from others, and looks_locked must stay
            // false, or a missing file would pass for a locked phone.
            EXPECT_EQ(e.source(), FailureSource::file_service);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_FALSE(looks_locked(e)) << e.what();
        }
    }
    // The client is still usable after each failure.
    EXPECT_FALSE(afc_->list("/DCIM").empty());
}

TEST_P(AfcContract, RemovesAFile) {
    const std::string path = "/DCIM/101APPLE/IMG_0100.HEIC";
    afc_->remove(path);
    auto names = afc_->list("/DCIM/101APPLE");
    EXPECT_EQ(std::count(names.begin(), names.end(), "IMG_0100.HEIC"), 0);
    try {
        afc_->stat(path);
        ADD_FAILURE() << "still there";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("object not found"), std::string::npos) << e.what();
    }
    // Removing what is already gone is a failure, not a silent success.
    EXPECT_THROW(afc_->remove(path), Failure);
}

// A file-service connection that has gone bad: every request fails as a lost link.
class LostAfc final : public AfcClient {
public:
    std::vector<std::string> list(const std::string&) override { throw lost(); }
    FileStat stat(const std::string&) override { throw lost(); }
    std::optional<FileStat> entry_stat(const std::string&) override { throw lost(); }
    std::uint64_t open(const std::string&, const std::string&) override { throw lost(); }
    std::size_t read(std::uint64_t, char*, std::size_t) override { throw lost(); }
    void close(std::uint64_t) override { throw lost(); }
    void remove(const std::string&) override { throw lost(); }

private:
    // Built by afc_failure like a failure with an AFC status, so that walk_overlapped meets a
    // Failure and not some other exception.
    static Failure lost() { return afc_failure(30, "read a file's details"); }
};

// Everything a walk gives, in its order, as text.
std::string walk_text(const std::function<void(const std::function<void(const WalkFolder&)>&)>& walk) {
    // Takes the walk as a function, so that the plain and the overlapped one are written out by
    // the same code. Nothing is sorted: two texts are equal only if folders, names and details
    // came in the same order.
    std::string out;
    walk([&](const WalkFolder& f) {
        out += f.path + "\n";
        for (const auto& d : f.dirs) out += "  dir " + d + "\n";
        for (std::size_t i = 0; i < f.files.size(); ++i) {
            // A file without a stat reads "(no details)" and one with a stat but no time ends in
            // "no time", so the two cannot be confused.
            const auto& st = f.file_stats[i];
            out += "  file " + f.files[i] +
                   (st ? " " + st->st_ifmt + " " + std::to_string(st->st_size) + " " +
                             (st->st_mtime ? std::to_string(*st->st_mtime) : "no time")
                       : " (no details)") +
                   "\n";
        }
    });
    return out;
}

// Spread over several connections - one of them broken, whose requests the others
// take over - the walk gives what one connection gives, in the same order.
TEST_P(AfcContract, OverlappedWalkIsTheWalkOfOneConnection) {
    // Only the fake's tree can be extended here. It gets two further levels, so that folders found
    // late in the walk have children of their own; this must happen before the plain walk is
    // recorded.
    if (fake_phone_) fake_phone_->add_folder("/DCIM/101APPLE/Nested/Deeper");
    const std::string plain = walk_text([&](const auto& visit) { afc_->walk("/DCIM", visit); });

    // Owns the extra connections. The sets below hold bare pointers to them and to `lost`, so both
    // are declared first and outlive the walks.
    std::vector<std::unique_ptr<AfcClient>> more;
    for (int i = 0; i < 3; ++i) more.push_back(lockdown_->start_afc());
    LostAfc lost;
    // Three working helpers, then a broken one beside a working one, then only a broken one, where
    // afc_ has to do all the work itself.
    const std::vector<std::vector<AfcClient*>> helper_sets = {
        {more[0].get(), more[1].get(), more[2].get()},
        {&lost, more[0].get()},
        {&lost},
    };
    for (const auto& helpers : helper_sets) {
        SCOPED_TRACE(std::to_string(helpers.size()) + " more connections");
        EXPECT_EQ(walk_text([&](const auto& visit) { walk_overlapped(*afc_, helpers, "/DCIM", visit); }), plain);
    }
    // Makes sure the comparison included a file whose stat fails, and not only files that went
    // well.
    EXPECT_NE(plain.find("(no details)"), std::string::npos) << plain;
}

// A failure on the caller's own connection (once the helpers gave up too) fails the
// walk; one thrown by the visit stops it. Either way the helpers are stopped and the
// connections stay usable.
TEST_P(AfcContract, OverlappedWalkEndsOnAFailure) {
    auto helper = lockdown_->start_afc();
    LostAfc lost;
    // The caller's connection is as broken as its helper, so nobody is left to take a request
    // over.
    EXPECT_THROW(walk_overlapped(lost, {&lost}, "/DCIM", [](const WalkFolder&) {}), Failure);
    int visits = 0;
    EXPECT_THROW(walk_overlapped(*afc_, {helper.get()}, "/DCIM",
                                 [&](const WalkFolder&) {
                                     if (++visits == 2) throw std::runtime_error("stop");
                                 }),
                 std::runtime_error);
    // The visit that threw was the last: none followed, even if a helper had already fetched more.
    EXPECT_EQ(visits, 2);
    EXPECT_FALSE(afc_->list("/DCIM").empty());
    EXPECT_FALSE(helper->list("/DCIM").empty());
}

// Each value is what SetUp compares with "fake" or passes to open_client, and also the end of the
// test's name. GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Device, AfcContract, ::testing::Values("libimobiledevice", "own", "fake"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::device
