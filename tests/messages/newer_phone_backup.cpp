/*
 * Builds the phone backups that the message export tests read. Both functions follow the same
 * path: they fill a message database in a scratch folder, commit it, then copy its bytes into a
 * backup under root together with the attachment files its rows name. The larger one also adds an
 * address book and returns the row ids of its messages, so that a test can find their rows in the
 * exported page. Dates are fixed offsets from T, which lets the tests compare exact times.
 */
#include "tests/messages/newer_phone_backup.h"

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {

namespace {
constexpr std::int64_t T = 700000000;  // 2023-03-08 20:26:40 UTC
// Message dates are passed in nanoseconds: at(60) is 700000060 * 1000000000, which still fits in
// 64 bits.
constexpr std::int64_t NS = 1000000000;
// Database rows name an attachment with "~/" in front of this path, while the files in MediaDomain
// are added without it; the rest of the two paths must match.
const std::string ATT = "Library/SMS/Attachments/";
const std::string PLUGIN = "com.apple.messages.MSMessageExtensionBalloonPlugin:";
}  // namespace

NewerPhoneIds write_newer_phone_backup(const std::filesystem::path& root) {
    using namespace newer;
    TempDir scratch("velmora-newer");
    NewerPhoneIds ids{};
    {
        SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t bob = sms.add_handle("bob@example.com");
        std::int64_t carol = sms.add_handle("+15557654321");
        std::int64_t chat = sms.add_chat("chat-weekend", std::string(CHAT));
        using M = SmsDbBuilder::Message;
        using N = SmsDbBuilder::Newer;
        // Reactions go through here too, so they become rows of the same chat: 14 messages and 13
        // reactions make 27 rows.
        auto say = [&](M m, N n = {}) {
            std::int64_t id = sms.add_message(m, n);
            sms.link(chat, id);
            return id;
        };
        auto at = [](std::int64_t seconds) { return std::optional<std::int64_t>((T + seconds) * NS); };
        // A sender of 0 means the phone's owner and also sets the sent-by-me flag. The row id is
        // returned because a reaction can itself be reacted to or carry an attachment.
        auto react = [&](std::int64_t from, std::int64_t seconds, std::int64_t type, const std::string& target,
                         std::optional<std::string> text = std::nullopt,
                         std::optional<std::string> emoji = std::nullopt) {
            return say(M{text, std::nullopt, at(seconds), from == 0, from, "iMessage"},
                       N::reaction(target, type, emoji));
        };
        auto attach = [&](std::int64_t message, const std::string& path, const std::string& mime) {
            sms.attach(message, sms.add_attachment("~/" + ATT + path, mime));
        };

        ids.hello = say(M{"Dinner on Saturday?", std::nullopt, at(0), false, bob, "iMessage"});
        ids.photo = say(M{"Look at this", std::nullopt, at(60), true, 0, "iMessage"});
        attach(ids.photo, "p1/01/GUIDP/IMG_7001.jpg", "image/jpeg");
        const std::string hello = sms.guid(ids.hello), photo = sms.guid(ids.photo);

        // The literal is split after \x9C because a hex escape takes in every hex digit that
        // follows, and the D of "Dinner" is one.
        std::int64_t loved = react(carol, 70, 2000, "p:0/" + hello,
                                   "Loved \xE2\x80\x9C"
                                   "Dinner on Saturday?\xE2\x80\x9D");
        react(0, 80, 2001, "p:0/" + hello);       // liked by me ...
        react(0, 90, 3001, "p:0/" + hello);       // ... and taken back
        react(carol, 100, 2000, "p:1/" + photo);  // the text, the photo's second part
        // The emoji stands both in the sentence and in its own column here; the later EYES
        // reaction passes no emoji, so there the sentence is the one source.
        react(bob, 110, 2006, "p:0/" + hello,
              "Reacted " + PARTY +
                  " to \xE2\x80\x9C"
                  "Dinner on Saturday?\xE2\x80\x9D",
              PARTY);
        react(bob, 120, 2001, "p:0/" + photo);  // Bob's like becomes a laugh
        react(bob, 130, 2003, "p:0/" + photo);
        react(bob, 140, 2000, "p:0/" + sms.guid(loved));                    // a reaction to a reaction shows nowhere
        std::int64_t ghost = react(bob, 150, 2007, "p:0/NO-SUCH-MESSAGE");  // not in the backup
        attach(ghost, "g1/03/GUIDG/ghost.png", "image/png");

        ids.reply =
            say(M{"Yes! 7pm? <b>bold</b>", std::nullopt, at(200), false, carol, "iMessage"}, N::reply_to(hello));
        react(carol, 210, 2005, sms.guid(ids.reply));  // a bare GUID

        // The summary lists the versions oldest first, with times in seconds, while the edit time
        // beside it is in nanoseconds. The last version equals the message's current text.
        ids.edited =
            say(M{"See you at 8", std::nullopt, at(300), true, 0, "iMessage"},
                N::edited((T + 310) * NS,
                          edit_summary({{"See you at 7", double(T + 300)}, {"See you at 8", double(T + 310)}})));
        react(0, 320, 2006, "p:0/" + sms.guid(ids.edited),
              "Reacted " + EYES +
                  " to \xE2\x80\x9C"
                  "See you at 8\xE2\x80\x9D");

        ids.edited_unreadable = say(M{"typo fixed", std::nullopt, at(330), true, 0, "iMessage"},
                                    N::edited((T + 340) * NS, "not a plist at all"));

        // Two forms of an unsent message: this one has a null text and an edit summary that still
        // holds the old words, the next an empty text and a retraction time.
        ids.unsent_edit = say(M{std::nullopt, std::nullopt, at(400), false, bob, "iMessage"},
                              N::edited((T + 405) * NS, edit_summary({{"something I regret", double(T + 400)}})));
        ids.unsent_retracted = say(M{"", std::nullopt, at(410), true, 0, "iMessage"}, N::retracted((T + 415) * NS));

        ids.balloons = say(M{"Happy birthday!", std::nullopt, at(500), true, 0, "iMessage"},
                           N::effect("com.apple.messages.effect.CKHappyBirthdayEffect"));
        // Dated 560 but inserted before the messages of 510 and 520, so row order and date order
        // differ here.
        std::int64_t sticker = react(carol, 560, 2007, "p:0/" + sms.guid(ids.balloons));
        attach(sticker, "s1/02/GUIDS/sticker.png", "image/png");
        ids.slam = say(M{"WOW", std::nullopt, at(510), false, bob, "iMessage"},
                       N::effect("com.apple.MobileSMS.expressivesend.impact"));
        ids.unknown_effect = say(M{"new trick", std::nullopt, at(520), false, bob, "iMessage"},
                                 N::effect("com.apple.messages.effect.CKSomethingNew"));

        ids.link = say(M{"https://example.com/menu", std::nullopt, at(700), false, bob, "iMessage"},
                       N::card("com.apple.messages.URLBalloonProvider"));
        react(bob, 710, 2004, "bp:" + sms.guid(ids.link));
        // The text is nothing but U+FFFC, the placeholder character for an embedded object, so the
        // card has no words of its own to show.
        ids.app = say(M{"\xEF\xBF\xBC", std::nullopt, at(800), true, 0, "iMessage"},
                      N::card(PLUGIN + "EWFNLB79LQ:com.gamerdelights.gamepigeon.ext"));
        ids.pay = say(M{"$20", std::nullopt, at(810), false, carol, "iMessage"},
                      N::card(PLUGIN + "0000000000:com.apple.PassbookUIService.PeerPaymentMessagesExtension"));
        ids.plain = say(M{"see you", std::nullopt, at(900), false, bob, "iMessage"});
        sms.commit();
    }
    AddressBookBuilder ab(scratch / "AddressBook.sqlitedb");
    ab.add_person("Bob", "Jones", std::nullopt, {"bob@example.com"});
    // Spaced differently from the handle +15557654321, so Carol's name appears only if numbers are
    // matched without regard to spacing.
    ab.add_person("Carol", "White", std::nullopt, {"+1 555 765 4321"});

    BackupBuilder backup(root);
    backup.add_directory("HomeDomain", "Library/SMS");
    backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
    backup.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                    read_file(scratch / "AddressBook.sqlitedb"));
    backup.add_file("MediaDomain", ATT + "p1/01/GUIDP/IMG_7001.jpg", "jpeg-photo");
    backup.add_file("MediaDomain", ATT + "s1/02/GUIDS/sticker.png", "png-sticker");
    // The file is present on purpose: if the export leaves it out, that is because its reaction
    // has no message, not because the bytes are missing.
    backup.add_file("MediaDomain", ATT + "g1/03/GUIDG/ghost.png", "png-ghost");
    backup.finish();
    return ids;
}

// The flag changes nothing but the schema. Rows are inserted in the same order either way, and the
// tests rely on the row ids 1 to 4 that result.
void write_plain_backup(const std::filesystem::path& root, bool ios9) {
    TempDir scratch("velmora-plain");
    {
        SmsDbBuilder sms(scratch / "sms.db", ios9 ? SmsDbBuilder::Schema::ios9 : SmsDbBuilder::Schema::current);
        std::int64_t ann = sms.add_handle("+15551112222", "SMS");
        std::int64_t chat = sms.add_chat("+15551112222", std::nullopt, "SMS");
        using M = SmsDbBuilder::Message;
        std::int64_t first = sms.add_message(M{"Hello there", std::nullopt, T * NS, false, ann, "SMS"});
        std::int64_t photo = sms.add_message(M{"a photo", std::nullopt, (T + 60) * NS, true, 0, "SMS"});
        // No plain text, just an attributed body; the row after it has neither, which gives a
        // message with nothing to show.
        std::int64_t body =
            sms.add_message(M{std::nullopt, attributed_body("from the body"), (T + 120) * NS, false, ann, "SMS"});
        std::int64_t empty = sms.add_message(M{std::nullopt, std::nullopt, (T + 180) * NS, false, ann, "SMS"});
        for (auto m : {first, photo, body, empty}) sms.link(chat, m);
        sms.attach(photo, sms.add_attachment("~/" + ATT + "aa/01/GUIDA/IMG_0100.jpg", "image/jpeg"));
        sms.commit();
    }
    BackupBuilder backup(root);
    backup.add_directory("HomeDomain", "Library/SMS");
    backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
    backup.add_file("MediaDomain", ATT + "aa/01/GUIDA/IMG_0100.jpg", "jpeg-plain");
    backup.finish();
}

}  // namespace velmora::testing
