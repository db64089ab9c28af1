// JPEG previews of HEIC photos: real photos from libheif's encoder, damaged and
// hostile ones, the decoder's process failing, and the previews an export writes
// beside the photos.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/failure.h"

#include "tests/support/backup_builder.h"
#include "tests/support/export_fixture.h"
#include "tests/support/temp_dir.h"
#include "velmora/messages_export/heic_preview.h"
#include "velmora/messages_export/messages_export.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A decoded picture as packed RGB, three bytes a pixel, row after row without padding. at() does
// not check its range: x must be below width and y below height. In an 800-wide picture, (780, 20)
// starts at byte (20 * 800 + 780) * 3 = 50340.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// Unpacks a whole JPEG so that tests can check its size and colours. libjpeg's standard error
// handler ends the process on a fatal error, so pass only bytes that are expected to be a complete
// picture.
Decoded decode_jpeg(const std::string& jpeg) {
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    // Set before the decompressor is created, because libjpeg reports errors through it from that
    // call on.
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    // libjpeg reads straight from this buffer without copying it, so the string must live until
    // decoding is finished.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    // Must come after the header is read, which sets the default colour space, and before
    // decompression starts, which fixes it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    Decoded d{int(info.output_width), int(info.output_height), {}};
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    while (info.output_scanline < info.output_height) {
        // output_scanline counts the rows already read and is advanced by jpeg_read_scanlines, so
        // it gives the place of the next row and also ends the loop.
        JSAMPROW row = &d.rgb[std::size_t(info.output_scanline) * d.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return d;
}

// The bounds are wide because lossy coding shifts colours a little; red and blue still cannot both
// pass for the same pixel.
bool reddish(const std::uint8_t* p) { return p[0] > 150 && p[2] < 90; }
bool bluish(const std::uint8_t* p) { return p[2] > 150 && p[0] < 90; }

// The photo's orientation is honoured and the preview fits 1600 pixels; a small
// photo is never enlarged.
TEST(HeicPreview, RealPhotoIsTurnedAsTaggedAndScaledToFit) {
    std::optional<std::string> jpeg = detail::heic_preview_jpeg(testing::make_heic(2000, 1000, 6));
    ASSERT_TRUE(jpeg);
    Decoded d = decode_jpeg(*jpeg);
    // Turning 2000 x 1000 gives 1000 x 2000, and fitting the longer side to 1600 scales by 0.8,
    // hence 800 x 1600.
    EXPECT_EQ(d.width, 800);
    EXPECT_EQ(d.height, 1600);
    // The red corner was top-left as stored; turned clockwise it is top-right.
    EXPECT_TRUE(reddish(d.at(d.width - 20, 20)));
    // The stored red corner would still be here if the picture had been scaled but not turned.
    // Samples are taken 20 pixels in, away from the blurred edges.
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
    // After the four letters "ispe" come four bytes of version and flags, then width and height as
    // 32-bit big-endian numbers, so they lie at offsets 8 and 12. The length is given explicitly
    // because the literal begins with zero bytes.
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
    // Decoding runs inside the test program here, not in a child process, so a crash would end the
    // whole test run.
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(detail::heic_preview_jpeg(bytes)) << what;

    // Bytes flipped inside the coded picture: a preview or none, but an answer.
    std::string flipped = good;
    // Inverts each seventh byte of the second half. The result is ignored because damaged data may
    // still decode; the check is that the call returns at all.
    for (std::size_t i = flipped.size() / 2; i < flipped.size(); i += 7) flipped[i] = char(~flipped[i]);
    (void)detail::heic_preview_jpeg(flipped);
}

// The type decides when it names an image format: image/jpeg wins over a .heic name. Without a
// type, or with the general application/octet-stream, the extension decides. Case does not matter
// in either.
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
        // Adds one message with one attachment and stores its bytes. The database path starts with
        // "~/", while the backup lists the same file under MediaDomain without it.
        auto attach = [&](const std::string& path, const std::string& mime, const std::string& bytes) {
            std::int64_t m = sms.add_message({"look", std::nullopt, 700000000LL * 1000000000LL, false, handle, {}});
            sms.link(chat, m);
            sms.attach(m, sms.add_attachment("~/" + path, mime));
            backup.add_file("MediaDomain", path, bytes);
        };
        attach("Library/SMS/Attachments/a1/GUIDH/IMG_5001.HEIC", "image/heic", heic);
        // This takes the name that the preview of IMG_5001.HEIC would get. The bytes are plain
        // text, so any overwriting by a real preview is seen.
        attach("Library/SMS/Attachments/a2/GUIDX/IMG_5001_preview.jpg", "image/jpeg", "an attachment's own bytes");
        // A third of the photo cannot be decoded, so the export has to link it without a preview.
        attach("Library/SMS/Attachments/a3/GUIDD/IMG_5002.HEIC", "image/heic", heic.substr(0, heic.size() / 3));
        sms.commit();
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.finish();
    }
    fs::path out = dir / "out";
    fs::path photos = out / "Message Media" / "Photos";
    fs::create_directories(photos);
    // Written before the export, under the name that a preview of IMG_5002.HEIC would have.
    testing::write_file(photos / "IMG_5002_preview.jpg", "the user's own file");

    ExportResult r = export_messages(dir / "backup", out, "", {}, true, "by_type");
    EXPECT_EQ(r.media_folders, (std::map<std::string, std::int64_t>{{"Photos", 3}}));  // previews are no attachments
    EXPECT_EQ(read_file(photos / "IMG_5001.HEIC"), heic);
    EXPECT_EQ(read_file(photos / "IMG_5001_preview.jpg"), "an attachment's own bytes");
    EXPECT_EQ(read_file(photos / "IMG_5002_preview.jpg"), "the user's own file");
    // With its plain name taken, the preview gets the attachment folder's name, GUIDH, as a
    // prefix.
    std::string preview = read_file(photos / "GUIDH_IMG_5001_preview.jpg");
    EXPECT_EQ(decode_jpeg(preview).height, 1600);

    std::string page = read_file(out / "conversations" / "Photos Chat.html");
    // The image shown is the preview, while the link around it opens the original HEIC.
    EXPECT_NE(page.find("<a href='../Message%20Media/Photos/IMG_5001.HEIC'><img class='att' "
                        "src='../Message%20Media/Photos/GUIDH_IMG_5001_preview.jpg' alt='IMG_5001.HEIC'></a>"),
              std::string::npos);
    EXPECT_NE(page.find(" <a href='../Message%20Media/Photos/IMG_5002.HEIC'>IMG_5002.HEIC</a></div>"),
              std::string::npos);
    // The damaged photo must not be used as an image source, only as a link.
    EXPECT_EQ(page.find("src='../Message%20Media/Photos/IMG_5002.HEIC'"), std::string::npos);

    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(photos)) before.insert(e.path().filename().string());
    export_messages(dir / "backup", out, "", {}, true, "by_type");
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(photos)) after.insert(e.path().filename().string());
    // A second export must find its earlier preview again: treating that file as one more taken
    // name would add another one to the folder.
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(photos / "GUIDH_IMG_5001_preview.jpg"), preview);
}

// Writes a shell script that can stand in for the preview tool. Execute permission is needed
// because it is started as a program.
fs::path write_script(const fs::path& path, const std::string& body) {
    testing::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The real tool from the build directory, which is fixed when the tests are compiled, so the tool
// must be built before these tests run.
const fs::path REAL_TOOL = fs::path(VELMORA_BIN_DIR) / detail::PREVIEW_TOOL;

// Whatever the tool does wrong costs only that photo's preview, within the limits;
// the real tool makes the preview that decoding here makes.
TEST(HeicPreview, DecoderProcessFailuresGiveNoPreview) {
    testing::TempDir dir;
    const std::string heic = testing::make_heic(2000, 1000, 6);
    std::optional<std::string> jpeg = detail::preview_in_child(REAL_TOOL, heic);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(decode_jpeg(*jpeg).width, 800);
    EXPECT_EQ(decode_jpeg(*jpeg).height, 1600);
    EXPECT_FALSE(detail::preview_in_child(REAL_TOOL, heic.substr(0, heic.size() / 2)));

    // Only the beginning and end of a JPEG, with no picture between. The first case expects it to
    // be accepted, so preview_in_child judges its output without decoding it.
    const std::string jpeg_like = R"(printf '\377\330\377\340'; printf '\377\331')";
    // Small limits keep the bad cases quick: half a second for the scripts that sleep, 1 MiB for
    // the one that writes without end, and 256 MiB of address space.
    detail::PreviewLimits tight;
    tight.time = std::chrono::milliseconds(500);
    tight.output = 1 << 20;
    tight.address_space = 256u << 20;
    struct Case {
        const char* what;
        std::string script;
        bool preview;
    } cases[] = {
        {"behaves (the stand-ins work)", "cat >/dev/null; " + jpeg_like, true},
        {"crashes", "cat >/dev/null; kill -SEGV $$", false},
        {"crashes before reading", "kill -SEGV $$", false},
        {"hangs", "sleep 1000", false},
        {"hangs after the preview", jpeg_like + "; sleep 1000", false},
        {"writes garbage", "cat >/dev/null; echo not a picture", false},
        {"writes without end", R"(printf '\377\330\377\340'; exec cat /dev/zero)", false},
        {"fails after a preview", "cat >/dev/null; " + jpeg_like + "; exit 1", false},
    };
    for (const auto& c : cases) {
        fs::path tool = write_script(dir / "tool", c.script);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(detail::preview_in_child(tool, heic, tight).has_value(), c.preview) << c.what;
        // Ten seconds leaves slack for a slow machine over the 500 ms limit, yet is far below the
        // 1000 seconds that the hanging scripts sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
    }

    // The memory limit holds in the tool; the real decoder given too little gives up.
    fs::path tool = write_script(dir / "tool", R"(cat >/dev/null; printf '\377\330\377'; ulimit -v; printf '\377\331')");
    // The script prints its own limit between the JPEG's first and last bytes, so the number comes
    // back inside the "preview". ulimit counts in KiB: 256 MiB is 262144. With value_or, a missing
    // preview fails the check instead of throwing.
    EXPECT_NE(detail::preview_in_child(tool, heic, tight).value_or("").find("262144"), std::string::npos);
    tight.address_space = 16u << 20;
    EXPECT_FALSE(detail::preview_in_child(REAL_TOOL, heic, tight));

    try {
        // A tool that starts and then fails gives an empty result, as in the cases above; one that
        // cannot be started throws instead, with the system's error code.
        detail::preview_in_child(dir / "missing", heic);
        ADD_FAILURE() << "a missing tool started";
    } catch (const Failure& e) {
        EXPECT_EQ(e.os_error(), ENOENT);
    }
}

struct CliRun {
    int code = -1;
    std::string output;
};

// Runs the program through the shell and gathers its output, with stderr merged in by 2>&1. The
// paths are wrapped in single quotes, so they may hold spaces but no single quote.
CliRun run_messages_cli(const fs::path& program, const fs::path& backup, const fs::path& out) {
    std::string cmd = "'" + program.string() + "' '" + backup.string() + "' '" + out.string() + "' --layout by_type 2>&1";
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    // Called only after the output has been read to its end; pclose waits for the shell and
    // returns a wait status, not an exit code. The code stays -1 unless the shell exited normally.
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The export, from a program whose preview tool beside it crashes on one photo
// (then from one without the tool), completes: that photo is linked, the others
// get their previews.
TEST(HeicPreview, ExportGoesOnWhenTheDecoderCrashesOrIsMissing) {
    testing::TempDir dir;
    const std::string heic = testing::make_heic(640, 480);
    {
        testing::TempDir scratch;
        testing::BackupBuilder backup(dir / "backup");
        testing::SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t chat = sms.add_chat("+15550001111", std::string("Photos Chat"));
        std::int64_t handle = sms.add_handle("+15550001111");
        for (int i = 1; i <= 4; ++i) {
            std::string path = "Library/SMS/Attachments/a1/G" + std::to_string(i) + "/IMG_" + std::to_string(i) + ".HEIC";
            std::int64_t m = sms.add_message({"look", std::nullopt, 700000000LL * 1000000000LL + i, false, handle, {}});
            sms.link(chat, m);
            sms.attach(m, sms.add_attachment("~/" + path, "image/heic"));
            // A photo that decodes, but brings the stand-in decoder down.
            backup.add_file("MediaDomain", path, i == 2 ? heic + "crash-the-decoder" : heic);
        }
        sms.commit();
        backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
        backup.finish();
    }
    fs::path app = dir / "app";
    fs::create_directories(app);
    // The program is copied into a directory of its own so that the tool beside it can be replaced
    // and later removed without touching the build directory.
    fs::copy_file(fs::path(VELMORA_BIN_DIR) / "velmora-messages", app / "velmora-messages");
    write_script(app / detail::PREVIEW_TOOL, "t=$(mktemp) || exit 2\ncat >\"$t\"\n"
                                             "if grep -aq crash-the-decoder \"$t\"; then rm -f \"$t\"; kill -SEGV $$; fi\n"
                                             "'" + REAL_TOOL.string() + "' <\"$t\"; rc=$?; rm -f \"$t\"; exit $rc\n");

    CliRun crashed = run_messages_cli(app / "velmora-messages", dir / "backup", dir / "out");
    EXPECT_EQ(crashed.code, 0) << crashed.output;
    fs::remove(app / detail::PREVIEW_TOOL);
    // Uses a fresh output directory, so the previews from the first run cannot be taken for
    // previews made without a tool.
    CliRun missing = run_messages_cli(app / "velmora-messages", dir / "backup", dir / "out-without");
    EXPECT_EQ(missing.code, 0) << missing.output;
    std::size_t said = missing.output.find("no JPEG previews");
    EXPECT_NE(said, std::string::npos) << missing.output;
    // The notice must appear once for the whole export, not once for each of the four photos.
    EXPECT_EQ(missing.output.find("no JPEG previews", said + 1), std::string::npos) << missing.output;

    // Each output is paired with the photos that should have previews: all but number 2 when the
    // tool crashes on it, none when the tool is missing.
    for (const auto& [out, previewed] : {std::pair{dir / "out", std::set<int>{1, 3, 4}}, {dir / "out-without", {}}}) {
        std::string page = read_file(out / "conversations" / "Photos Chat.html");
        for (int i = 1; i <= 4; ++i) {
            std::string photo = "IMG_" + std::to_string(i);
            std::string link = "<a href='../Message%20Media/Photos/" + photo + ".HEIC'>";
            std::string preview = "src='../Message%20Media/Photos/" + photo + "_preview.jpg'";
            bool has = previewed.count(i);
            // Compares only the first heic.size() bytes because photo 2 has the crash marker
            // appended. Every original must be there, with or without a preview.
            EXPECT_EQ(read_file(out / "Message Media" / "Photos" / velmora::platform::utf8_path(photo + ".HEIC")).substr(0, heic.size()), heic);
            // Both forms start with the same link; it holds the preview image if there is one and
            // the photo's file name if not.
            EXPECT_NE(page.find(has ? link + "<img class='att' " + preview : link + photo + ".HEIC</a>"),
                      std::string::npos)
                << out << " " << photo;
            EXPECT_EQ(fs::exists(out / "Message Media" / "Photos" / velmora::platform::utf8_path(photo + "_preview.jpg")), has) << out << photo;
            if (has) {
                // 640 x 480 already fits within 1600 pixels, so the preview keeps its width.
                EXPECT_EQ(decode_jpeg(read_file(out / "Message Media" / "Photos" / velmora::platform::utf8_path(photo + "_preview.jpg"))).width, 640);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::messages_export
