// JPEG previews of HEIC photos: real photos from libheif's encoder, damaged and
// hostile ones, and the previews an export writes beside the photos.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstring>
#include <map>

#include "tests/support/backup_builder.h"
#include "tests/support/export_fixture.h"
#include "tests/support/temp_dir.h"
#include "velmora/messages_export/heic_preview.h"
#include "velmora/messages_export/messages_export.h"

namespace velmora::messages_export {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

Decoded decode_jpeg(const std::string& jpeg) {
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    Decoded d{int(info.output_width), int(info.output_height), {}};
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &d.rgb[std::size_t(info.output_scanline) * d.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return d;
}

bool reddish(const std::uint8_t* p) { return p[0] > 150 && p[2] < 90; }
bool bluish(const std::uint8_t* p) { return p[2] > 150 && p[0] < 90; }

// The photo's orientation is honoured and the preview fits 1600 pixels; a small
// photo is never enlarged.
TEST(HeicPreview, RealPhotoIsTurnedAsTaggedAndScaledToFit) {
    std::optional<std::string> jpeg = detail::heic_preview_jpeg(testing::make_heic(2000, 1000, 6));
    ASSERT_TRUE(jpeg);
    Decoded d = decode_jpeg(*jpeg);
    EXPECT_EQ(d.width, 800);
    EXPECT_EQ(d.height, 1600);
    // The red corner was top-left as stored; turned clockwise it is top-right.
    EXPECT_TRUE(reddish(d.at(d.width - 20, 20)));
    EXPECT_TRUE(bluish(d.at(20, 20)));
    EXPECT_TRUE(bluish(d.at(d.width - 20, d.height - 20)));

    Decoded small = decode_jpeg(detail::heic_preview_jpeg(testing::make_heic(320, 240)).value());
    EXPECT_EQ(small.width, 320);
    EXPECT_EQ(small.height, 240);
    EXPECT_TRUE(reddish(small.at(10, 10)));
}

// Damaged or hostile files give no preview and never bring the program down.
TEST(HeicPreview, DamagedOrHostileFilesGiveNoPreview) {
    const std::string good = testing::make_heic(640, 480);
    std::string huge = good;  // the image claims 60000 x 60000 pixels
    std::size_t ispe = huge.find("ispe");
    ASSERT_NE(ispe, std::string::npos);
    for (std::size_t i : {ispe + 8, ispe + 12}) std::memcpy(&huge[i], "\x00\x00\xea\x60", 4);
    std::string garbage = good.substr(0, 32) + std::string(4000, '\x5a');
    std::map<std::string, std::string> cases = {
        {"empty", ""},
        {"not an image", "plain text that is no HEIC at all"},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"header only", good.substr(0, 40)},
        {"garbage after the header", garbage},
        {"absurd dimensions", huge},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(detail::heic_preview_jpeg(bytes)) << what;

    // Bytes flipped inside the coded picture: a preview or none, but an answer.
    std::string flipped = good;
    for (std::size_t i = flipped.size() / 2; i < flipped.size(); i += 7) flipped[i] = char(~flipped[i]);
    (void)detail::heic_preview_jpeg(flipped);
}

TEST(HeicPreview, KnownByMimeTypeOrName) {
    EXPECT_TRUE(detail::is_heic("IMG_1.HEIC", std::string("image/heic")));
    EXPECT_TRUE(detail::is_heic("photo", std::string("Image/HEIF")));
    EXPECT_TRUE(detail::is_heic("IMG_1.heic", std::nullopt));
    EXPECT_TRUE(detail::is_heic("IMG_1.HEIF", std::string("application/octet-stream")));
    EXPECT_FALSE(detail::is_heic("IMG_1.heic", std::string("image/jpeg")));
    EXPECT_FALSE(detail::is_heic("IMG_1.jpg", std::nullopt));
}

// The preview sits beside its photo under a name no other file has: an attachment
// already called like the preview, or a file of the user's, keeps its place and
// bytes. A damaged photo is linked, and a second export reuses the preview.
TEST(HeicPreview, ExportWritesPreviewsBesideThePhotosWithoutReplacingAnything) {
    testing::TempDir dir;
    const std::string heic = testing::make_heic(2000, 1000, 6);
    {
        testing::TempDir scratch;
        testing::BackupBuilder backup(dir / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t chat = sms.add_chat("+15550001111", std::string("Photos Chat"));
        std::int64_t handle = sms.add_handle("+15550001111");
        auto attach = [&](const std::string& path, const std::string& mime, const std::string& bytes) {
            std::int64_t m = sms.add_message({"look", std::nullopt, 700000000LL * 1000000000LL, false, handle, {}});
            sms.link(chat, m);
            sms.attach(m, sms.add_attachment("~/" + path, mime));
            backup.add_file("MediaDomain", path, bytes);
        };
        attach("Library/SMS/Attachments/a1/GUIDH/IMG_5001.HEIC", "image/heic", heic);
        attach("Library/SMS/Attachments/a2/GUIDX/IMG_5001_preview.jpg", "image/jpeg", "an attachment's own bytes");
        attach("Library/SMS/Attachments/a3/GUIDD/IMG_5002.HEIC", "image/heic", heic.substr(0, heic.size() / 3));
        sms.commit();
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.finish();
    }
    fs::path out = dir / "out";
    fs::path photos = out / "Message Media" / "Photos";
    fs::create_directories(photos);
    testing::write_file(photos / "IMG_5002_preview.jpg", "the user's own file");

    ExportResult r = export_messages(dir / "backup", out, "", {}, true, "by_type");
    EXPECT_EQ(r.media_folders, (std::map<std::string, std::int64_t>{{"Photos", 3}}));  // previews are no attachments
    EXPECT_EQ(read_file(photos / "IMG_5001.HEIC"), heic);
    EXPECT_EQ(read_file(photos / "IMG_5001_preview.jpg"), "an attachment's own bytes");
    EXPECT_EQ(read_file(photos / "IMG_5002_preview.jpg"), "the user's own file");
    std::string preview = read_file(photos / "GUIDH_IMG_5001_preview.jpg");
    EXPECT_EQ(decode_jpeg(preview).height, 1600);

    std::string page = read_file(out / "conversations" / "Photos Chat.html");
    EXPECT_NE(page.find("<a href='../Message%20Media/Photos/IMG_5001.HEIC'><img class='att' "
                        "src='../Message%20Media/Photos/GUIDH_IMG_5001_preview.jpg' alt='IMG_5001.HEIC'></a>"),
              std::string::npos);
    EXPECT_NE(page.find(" <a href='../Message%20Media/Photos/IMG_5002.HEIC'>IMG_5002.HEIC</a></div>"),
              std::string::npos);
    EXPECT_EQ(page.find("src='../Message%20Media/Photos/IMG_5002.HEIC'"), std::string::npos);

    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(photos)) before.insert(e.path().filename().string());
    export_messages(dir / "backup", out, "", {}, true, "by_type");
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(photos)) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(photos / "GUIDH_IMG_5001_preview.jpg"), preview);
}

}  // namespace
}  // namespace velmora::messages_export
