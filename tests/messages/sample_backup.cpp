/*
 * Builds one device backup for the export tests in two stages. The message and contact databases
 * are first made in a scratch folder, then their finished bytes go into the backup under root
 * beside the attachment contents. Ids returned when rows are added join handles, chats, messages,
 * attachments and contact photos, so a row is added before others refer to it; one chat instead
 * links to an id that no row has. Attachment rows and the media table meet only through their
 * paths, and the names and counts in the header depend on the rows written here.
 */
#include "tests/messages/sample_backup.h"

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {

namespace {
// Dates count from 2001-01-01 UTC: 978307200 + 700000000 = 1678307200 in Unix time.
constexpr std::int64_t T = 700000000;  // 2023-03-08 20:26:40 UTC, a Wednesday
// Some rows store seconds (T = 700000000) and others nanoseconds ((T + 60) * NS =
// 700000060000000000), so a reader has to tell the unit by size.
constexpr std::int64_t NS = 1000000000;
}  // namespace

void write_sample_backup(const std::filesystem::path& root, const std::string& password, bool with_contacts,
                         bool with_photos) {
    TempDir scratch("velmora-sample");
    {
        // The builder lives only in this block, so it is gone before sms.db is read as bytes
        // further down.
        SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t h_alice_phone = sms.add_handle("+15551234567", "SMS");
        std::int64_t h_alice_mail = sms.add_handle("alice@example.com");
        std::int64_t h_unknown = sms.add_handle("+19995550000");
        std::int64_t h_bob = sms.add_handle("bob@example.com");
        std::int64_t h_acme = sms.add_handle("sales@acme.example");

        std::int64_t alice = sms.add_chat("+15551234567", std::nullopt, "SMS");
        std::int64_t group = sms.add_chat("chat123456789", std::string(GROUP));
        std::int64_t acme = sms.add_chat("sales@acme.example");
        std::int64_t dots = sms.add_chat("chat-dots", std::string(DOTS));
        sms.add_chat("+15550001111");  // no messages at all
        // Neither this chat nor the one before it gets a real message row, which leaves alice,
        // group, acme and dots for SAMPLE_CONVERSATIONS = 4.
        std::int64_t ghost = sms.add_chat("+15550002222");

        auto msg = [&](SmsDbBuilder::Message m) { return sms.add_message(m); };
        using M = SmsDbBuilder::Message;
        std::int64_t a1 = msg(M{"Hi, are you \"there\"?\nSecond line", std::nullopt, T, false, h_alice_phone, "SMS"});
        // With no plain text, the words can come only from the attributed body.
        std::int64_t a2 = msg(M{std::nullopt, attributed_body("Yes <b>&'\" ok"), (T + 60) * NS, true, 0, "iMessage"});
        std::int64_t a3 = msg(M{"photo", std::nullopt, (T + 120) * NS, true, 0, "SMS"});
        // Empty text with an attachment added below, 86400 seconds after T and so on the next day;
        // a6 follows 30 seconds later from the phone handle.
        std::int64_t a4 = msg(M{"", std::nullopt, (T + 86400) * NS, false, h_alice_mail, "iMessage"});
        std::int64_t a5 = msg(M{"no date", std::nullopt, std::nullopt, false, h_alice_phone, "SMS"});
        std::int64_t a6 = msg(M{"same day again", std::nullopt, (T + 86430) * NS, false, h_alice_phone, "SMS"});
        std::int64_t both = msg(M{"to both chats", std::nullopt, T + 10, true, 0, "iMessage"});
        std::int64_t g1 = msg(M{"hello group", std::nullopt, T + 5, false, h_bob, "iMessage"});
        std::int64_t g2 = msg(M{"see clip", std::nullopt, T + 200, false, h_unknown, std::nullopt});
        std::int64_t c1 = msg(M{"Your order", std::nullopt, T + 300, false, h_acme, "iMessage"});
        std::int64_t c2 = msg(M{"ok", std::nullopt, T + 400, true, 0, "SMS"});
        std::int64_t d1 = msg(M{"dots", std::nullopt, T + 500, true, 0, "iMessage"});

        // The message in two chats counts in each, so 12 rows give 7 + 3 + 2 + 1 = 13, which is
        // SAMPLE_MESSAGES.
        for (auto m : {a1, a2, a3, a4, a5, a6, both}) sms.link(alice, m);
        for (auto m : {g1, g2, both}) sms.link(group, m);
        for (auto m : {c1, c2}) sms.link(acme, m);
        sms.link(dots, d1);
        sms.link(ghost, 99999);  // a message that no longer exists

        // Returns the attachment id so that one attachment row can be tied to a second message, as
        // clip.mov is.
        auto att = [&](std::int64_t message, const char* file, std::optional<std::string> mime) {
            std::int64_t id = sms.add_attachment(std::string(file), mime);
            sms.attach(message, id);
            return id;
        };
        att(a3, "~/Library/SMS/Attachments/ab/01/GUID1/IMG_0001.jpg", "image/jpeg");
        att(a3, "/var/mobile/Library/SMS/Attachments/ef/03/GUID3/IMG_0001.jpg", "IMAGE/JPEG");
        att(a3, "~/Library/SMS/Attachments/zz/09/GUID9/missing.heic", "image/heic");
        std::int64_t shared = att(a4, "~/Library/SMS/Attachments/cd/02/GUID2/clip.mov", "video/quicktime");
        sms.attach(g2, shared);
        att(g2, "Library/SMS/Attachments/ij/05/GUID5/Audio Message.caf", "audio/x-caf");
        att(g2, "~/Library/SMS/Attachments/kl/06/GUID6/notes", std::nullopt);
        // Four steps up from the three folders of Library/SMS/Attachments end one level above the
        // root. The media table holds a file for this path and the next three, so their absence
        // cannot be what keeps them out of an export.
        att(c1, "~/Library/SMS/Attachments/../../../../evil.txt", "text/plain");
        att(c1, "../../outside.txt", "text/plain");
        att(c1, "~/Library/SMS/Attachments/x/..", "text/plain");
        att(c1, "/tmp/abs/abs.txt", "text/plain");
        att(d1, "~/Library/SMS/Attachments/gh/04/GUID4/doc.pdf", "application/pdf");
        sms.commit();
    }
    if (with_contacts) {
        AddressBookBuilder ab(scratch / "AddressBook.sqlitedb");
        ab.add_person("Alicia", "Old", std::nullopt, {"555-123-4567"});  // replaced by the later contact
        std::int64_t alice = ab.add_person("Alice", "Smith", std::nullopt, {"+1 (555) 123-4567", "Alice@Example.com"});
        std::int64_t acme =
            ab.add_person(std::string(), std::nullopt, std::string(ACME), {"+44 20 7946 0958", " Sales@Acme.Example "});
        std::int64_t nameless = ab.add_person(std::nullopt, std::nullopt, std::nullopt, {"+1 999 555 0000"});  // no name: skipped
        std::int64_t bob = ab.add_person("Bob", "Jones", "Ignored Inc", {"bob@example.com"});
        // Photos are keyed by the ids from add_person. The second Acme image is 3 + 600 * 1024 =
        // 614403 bytes. Skipped photos take no number, hence 1.jpg for Alice and 2.png for Bob.
        if (with_photos)
            write_address_book_images(scratch / "AddressBookImages.sqlitedb",
                                      {{acme, "GIF89a not a thumbnail"},
                                       {acme, "\xFF\xD8\xFF" + std::string(600 * 1024, 'x')},
                                       {alice, tiny_jpeg()},
                                       {nameless, tiny_jpeg()},
                                       {bob, tiny_png()}});
    }

    BackupBuilder backup(root, password);
    backup.add_directory("HomeDomain", "Library/SMS");
    backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
    if (with_contacts)
        backup.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                        read_file(scratch / "AddressBook.sqlitedb"));
    // The image database exists only when both flags are set; with_photos alone adds nothing.
    if (with_contacts && with_photos)
        backup.add_file("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb",
                        read_file(scratch / "AddressBookImages.sqlitedb"));
    // Paths here lack the "~/" or "/var/mobile/" that some rows carry. The contents differ, so the
    // two IMG_0001.jpg files can be told apart; missing.heic has no entry.
    const std::pair<const char*, const char*> media[] = {
        {"Library/SMS/Attachments/ab/01/GUID1/IMG_0001.jpg", "jpeg-one"},
        {"Library/SMS/Attachments/ef/03/GUID3/IMG_0001.jpg", "jpeg-two"},
        {"Library/SMS/Attachments/cd/02/GUID2/clip.mov", "movie"},
        {"Library/SMS/Attachments/ij/05/GUID5/Audio Message.caf", "audio"},
        {"Library/SMS/Attachments/kl/06/GUID6/notes", "notes"},
        {"Library/SMS/Attachments/../../../../evil.txt", "evil"},
        {"../../outside.txt", "outside"},
        {"Library/SMS/Attachments/x/..", "dotdot"},
        {"/tmp/abs/abs.txt", "abs"},
        {"Library/SMS/Attachments/gh/04/GUID4/doc.pdf", "pdf"},
    };
    for (const auto& [path, contents] : media) backup.add_file("MediaDomain", path, contents);
    backup.finish();
}

}  // namespace velmora::testing
