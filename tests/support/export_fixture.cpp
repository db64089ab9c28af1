/*
 * Builds a complete unencrypted backup folder with known conversations for export tests. The
 * messages, contacts and thumbnail databases are first written to a scratch folder, then read back
 * as bytes and added to the backup, while attachments go into the backup as their messages are
 * created. The databases must therefore be filled and committed before they are copied, and the
 * backup is finished last. Without media, the result holds just the one long conversation; with it
 * come attachments good and bad, contacts, and the newer kinds of message.
 */
#include "tests/support/export_fixture.h"

#include <libheif/heif.h>

#include <memory>
#include <stdexcept>

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// Draws a blue picture with a red block in the top left corner, a quarter of the width by a
// quarter of the height, so a wrong rotation shows by where the red ends up. At 2000 x 1000 the
// block covers x below 500 and y below 250. orientation must be a heif_orientation value, 1 to 8;
// it is cast unchecked.
std::string make_heic(int width, int height, int orientation) {
    // libheif reports failure by return value. Throwing here is enough for cleanup, because each
    // handle goes into a unique_ptr once its creation has been checked.
    auto check = [](heif_error e, const char* what) {
        if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + e.message);
    };
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
    heif_encoder* raw_encoder = nullptr;
    check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder), "HEVC encoder");
    std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(raw_encoder, heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder.get(), 50);
    heif_image* raw_image = nullptr;
    check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image), "image");
    std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw_image, heif_image_release);
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8), "plane");
    int stride = 0;
    std::uint8_t* px = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool red = x < width / 4 && y < height / 4;
            // Rows may be padded, so the row start comes from the stride, not from width * 3.
            // Widening y first keeps the product out of int arithmetic.
            std::uint8_t* p = px + std::size_t(y) * stride + std::size_t(x) * 3;
            p[0] = red ? 220 : 20;
            p[1] = 20;
            p[2] = red ? 20 : 200;
        }
    std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options(heif_encoding_options_alloc(),
                                                                                      heif_encoding_options_free);
    // The pixels are encoded as drawn and the turn is recorded beside them. With 6, a stored 2000
    // x 1000 picture is to be shown as 1000 x 2000.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    check(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), nullptr), "encode");
    TempDir dir("velmora-heic");
    fs::path file = dir / "photo.heic";
    check(heif_context_write_to_file(ctx.get(), file.c_str()), "write");
    return read_file(file);
}

void write_fixture_backup(const fs::path& root, long messages, bool with_media) {
    TempDir scratch("velmora-fixture");
    BackupBuilder backup(root);
    {
        // The enclosing block ends the life of the database builders before their files are read
        // below.
        SmsDbBuilder sms(scratch / "sms.db");
        const std::int64_t day0 = 700000000;  // 2023-03-08, seconds after the phone's epoch
        std::int64_t bob = sms.add_handle("+15550001111");
        std::int64_t long_talk = sms.add_chat("chat-long", std::string(LONG_TALK));
        for (long i = 0; i < messages; ++i) {
            SmsDbBuilder::Message m;
            m.text = "message " + std::to_string(i) + ": see you at the station, bring the tickets";
            // Forty messages a day, one minute apart, in nanoseconds. Message 85 falls on day 2,
            // minute 5: 700000000 + 172800 + 300 = 700173100 seconds, times 1000000000.
            m.date = (day0 + (i / 40) * 86400 + (i % 40) * 60) * 1000000000LL;
            m.from_me = i % 3 == 0;
            // Handle 0 marks the phone's owner, who has no handle row; post below relies on the
            // same rule.
            m.handle_id = m.from_me ? 0 : bob;
            // A message belongs to no conversation until it is linked, so each insert is followed
            // by a link.
            sms.link(long_talk, sms.add_message(m));
        }
        if (with_media) {
            std::int64_t alice = sms.add_handle("alice@example.com");
            std::int64_t media = sms.add_chat("chat-media", std::string(MEDIA_CHAT));
            std::int64_t hostile = sms.add_chat("chat-hostile", std::string(HOSTILE_CHAT));
            // Adds an incoming message from Alice and returns its id, which attach needs to tie a
            // file to it.
            auto say = [&](std::int64_t chat, const std::string& text, long minute) {
                std::int64_t id = sms.add_message({text, std::nullopt, (day0 + 60 * minute) * 1000000000LL, false,
                                                   alice, std::string("iMessage")});
                sms.link(chat, id);
                return id;
            };
            auto attach = [&](std::int64_t message, const std::string& path, const std::string& mime,
                              const std::string& bytes) {
                // The database names the file with a leading "~/", while the backup stores it
                // under MediaDomain without that prefix. Both come from the same path, so the row
                // and the stored file cannot drift apart.
                sms.attach(message, sms.add_attachment("~/" + path, mime));
                backup.add_file("MediaDomain", path, bytes);
            };
            std::string heic = make_heic(2000, 1000, 6);
            attach(say(media, std::string("a ") + MEDIA_WORD + " on the beach", 1),
                   "Library/SMS/Attachments/a1/01/GUIDH/IMG_5001.HEIC", "image/heic", heic);
            // Half of a real HEIC still begins like one and breaks off later, unlike the next
            // file, whose bytes never resemble a JPEG.
            attach(say(media, "this one got damaged", 2), "Library/SMS/Attachments/a1/02/GUIDD/IMG_5002.HEIC",
                   "image/heic", heic.substr(0, heic.size() / 2));
            attach(say(media, "not really a picture", 3), "Library/SMS/Attachments/a1/03/GUIDJ/IMG_5003.jpg",
                   "image/jpeg", "not a jpeg");
            attach(say(media, "a clip", 4), "Library/SMS/Attachments/a1/04/GUIDV/clip.mp4", "video/mp4",
                   "no real movie");
            // The text is empty rather than absent: this message consists of its attachment.
            attach(say(media, "", 5), "Library/SMS/Attachments/a1/05/GUIDA/Audio Message.m4a", "audio/mp4",
                   "no real sound");
            // The tag is stored as literal text; nothing is escaped here.
            say(hostile, std::string("a ") + HOSTILE_WORD + " <script>alert(2)</script>", 6);
            // A file sent from this phone: its link sits on the outgoing bubble's colour.
            std::int64_t sent = sms.add_message({std::string("the plan"), std::nullopt, (day0 + 60 * 7) * 1000000000LL,
                                                 true, 0, std::string("iMessage")});
            sms.link(media, sent);
            attach(sent, "Library/SMS/Attachments/a1/06/GUIDP/plan.pdf", "application/pdf", "no real document");
            // Alice in the contacts, with her photo.
            AddressBookBuilder contacts(scratch / "AddressBook.sqlitedb");
            // Contacts meet handles by value. Alice's address equals her handle exactly, but the
            // number added below is spaced, "+1 555 000 1111" against the handle "+15550001111",
            // so a plain string comparison would miss it.
            std::int64_t person = contacts.add_person("Alice", "Example", std::nullopt, {"alice@example.com"});
            // The long conversation's other side by name, for the search by participant.
            contacts.add_person(std::string(PARTICIPANT_FIRST), std::string("Stone"), std::nullopt, {"+1 555 000 1111"});
            // The thumbnail is tied to Alice by the row id that add_person returned, so she must
            // be added first.
            write_address_book_images(scratch / "AddressBookImages.sqlitedb", {{person, tiny_jpeg()}});

            std::int64_t newer = sms.add_chat("chat-newer", std::string(NEWER_CHAT));
            using M = SmsDbBuilder::Message;
            using N = SmsDbBuilder::Newer;
            auto at = [&](long minute) { return (day0 + 60 * minute) * 1000000000LL; };
            // from does double duty: 0 makes the message outgoing, and any other value is the
            // sender's handle.
            auto post = [&](std::int64_t from, const std::optional<std::string>& text, long minute, N n = {}) {
                std::int64_t id = sms.add_message(M{text, std::nullopt, at(minute), from == 0, from, "iMessage"}, n);
                sms.link(newer, id);
                return id;
            };
            // A reaction is a message row of its own, without text, that points at its target by
            // GUID.
            auto react = [&](std::int64_t from, long minute, std::int64_t type, const std::string& target,
                             std::optional<std::string> emoji = std::nullopt) {
                return post(from, std::nullopt, minute,
                            N::reaction(target, type, emoji));
            };
            // These two come first because the reactions and the reply below need their GUIDs.
            const std::string hello = sms.guid(post(bob, "Dinner on Saturday?", 10));
            const std::string look = sms.guid(post(0, "Look at this", 11));
            react(alice, 12, 2000, "p:0/" + hello);
            // Type 2001 is added here and removed by 3001 next, both by the owner on the same
            // target, so Alice's 2000 is the only reaction left on this message.
            react(0, 13, 2001, "p:0/" + hello);
            react(0, 14, 3001, "p:0/" + hello);  // taken back
            // Unlike the reactions above, this one aims at part 1 of its target and brings its own
            // emoji.
            react(alice, 15, 2006, "p:1/" + look, "\xF0\x9F\x8E\x89");
            post(alice, "Yes! 7pm?", 16, N::reply_to(hello));
            // Two units meet here: at() gives nanoseconds for the columns, while the summary takes
            // seconds, 700001020 and 700001080. The last version repeats the row's text, as
            // edit_summary expects.
            post(0, "See you at 8", 17,
                 N::edited(at(18), edit_summary({{"See you at 7", double(day0 + 60 * 17)},
                                                         {"See you at 8", double(day0 + 60 * 18)}})));
            // No text and no summary: just the edit time is set, and date_retracted stays 0.
            post(bob, std::nullopt, 19, N::edited(at(20)));
            post(0, "WOW", 21, N::effect("com.apple.MobileSMS.expressivesend.impact"));
            post(alice, "\xEF\xBF\xBC", 22,
                 N::card("com.apple.messages.MSMessageExtensionBalloonPlugin:EWFNLB79LQ:com.gamerdelights.gamepigeon.ext"));
        }
        // All inserts sit in one transaction until this call, so it must precede reading sms.db
        // below.
        sms.commit();
    }
    backup.add_directory("HomeDomain", "Library/SMS");
    backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
    // The two contacts databases exist only when media was asked for; reading them otherwise would
    // look for files never written.
    if (with_media)
        for (const char* db : {"AddressBook.sqlitedb", "AddressBookImages.sqlitedb"})
            backup.add_file("HomeDomain", std::string("Library/AddressBook/") + db, read_file(scratch / db));
    // Writes the index of what was added, so it has to follow the last add_file.
    backup.finish();
}

}  // namespace velmora::testing
