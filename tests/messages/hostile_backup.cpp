/*
 * Writes a message database into a scratch folder, then stores it in a device backup at `root`
 * together with the attachment files its rows point to. A row and its file meet only through the
 * path text, so each path is spelled alike in the database part and in the part that stores files.
 * Two attachments get links into `outside` instead of files. The order matters: the database is
 * committed before it is read into the backup, and the backup is finished after the last file,
 * link and index row.
 */
#include "tests/messages/hostile_backup.h"

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"
#include "platform/utf8_path.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// Counts repetitions, not bytes: thirty 4-byte emoji make 120 bytes. A count of zero or less gives
// an empty string.
std::string hostile::repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

void write_hostile_backup(const fs::path& root, const fs::path& outside) {
    using namespace hostile;
    constexpr std::int64_t T = 700000000;
    const std::string att = "Library/SMS/Attachments/";
    TempDir scratch("velmora-hostile");
    {
        SmsDbBuilder sms(scratch / "sms.db");
        std::int64_t h = sms.add_handle("+15550000001");
        using M = SmsDbBuilder::Message;
        std::int64_t t = T;
        // The chat identifier comes from `t`, which moves on by 60 with each message: the first
        // chat is "chat700000000", the second "chat700000060". A chat without texts would leave
        // `t` alone, and the next chat would get the same identifier.
        auto chat_with = [&](const std::string& name, std::vector<std::string> texts) {
            std::int64_t chat = sms.add_chat("chat" + std::to_string(t), name);
            std::vector<std::int64_t> messages;
            for (const auto& text : texts) {
                messages.push_back(sms.add_message(M{text, std::nullopt, t += 60, false, h, "iMessage"}));
                sms.link(chat, messages.back());
            }
            return messages;
        };
        auto attach = [&](std::int64_t message, const std::string& path, const std::string& mime) {
            sms.attach(message, sms.add_attachment("~/" + path, mime));
        };

        auto emoji = chat_with(group_name(), {"long names"});
        // Each part fits a 255-byte name by itself, but parent, "_" and file together take 120 + 1
        // + 204 = 325 bytes. The second attachment has the same parent and file name, so it forces
        // that longer form.
        attach(emoji[0], att + "l1/01/" + long_parent() + "/" + long_file(), "image/jpeg");
        attach(emoji[0], att + "l2/02/" + long_parent() + "/" + long_file(), "image/jpeg");

        // The explicit length keeps what follows the NUL; built from the bare literal, this name
        // and the next group's would both end at "x".
        auto one = chat_with(std::string("x\0one", 5), {"three of a kind"});
        for (const char* dir : {"aa", "bb", "cc"}) attach(one[0], att + dir + "/GUID/IMG.jpg", "image/jpeg");

        auto two = chat_with(std::string("x\0two", 5), {PLACEHOLDER, "see " + PLACEHOLDER + " here"});
        attach(two[0], att + "ro/01/GUIDRO/readonly.txt", "text/plain");

        auto nul = chat_with(std::string("\0", 1), {"links out"});
        // These two paths are left out of the media list below, because links are stored for them
        // instead.
        attach(nul[0], att + "ln/01/LINK/hostname.txt", "text/plain");
        attach(nul[0], att + "ln/02/LINK2/folder.txt", "text/plain");

        auto fans = chat_with("#1 Fans", {"fans"});
        attach(fans[0], att + "fa/01/GUIDF/50% off #2.pdf", "application/pdf");
        attach(fans[0], att + "fa/02/GUIDG/it's #1.png", "image/png");

        auto upper = chat_with(ELAN_UPPER, {"upper"});
        attach(upper[0], att + "el/01/E1/note.txt", "text/plain");
        auto lower = chat_with(ELAN_LOWER, {"lower"});
        attach(lower[0], att + "el/02/E2/note.txt", "text/plain");

        chat_with("..", {"dots"});
        sms.commit();
    }

    BackupBuilder backup(root);
    backup.add_file("HomeDomain", "Library/SMS/sms.db", read_file(scratch / "sms.db"));
    const std::pair<std::string, std::string> media[] = {
        {att + "l1/01/" + long_parent() + "/" + long_file(), "long-1"},
        {att + "l2/02/" + long_parent() + "/" + long_file(), "long-2"},
        {att + "aa/GUID/IMG.jpg", "img-aa"},
        {att + "bb/GUID/IMG.jpg", "img-bb"},
        {att + "cc/GUID/IMG.jpg", "img-cc"},
        {att + "ro/01/GUIDRO/readonly.txt", "read-only"},
        {att + "fa/01/GUIDF/50% off #2.pdf", "pdf-50"},
        {att + "fa/02/GUIDG/it's #1.png", "png-1"},
        {att + "el/01/E1/note.txt", "elan-upper"},
        {att + "el/02/E2/note.txt", "elan-lower"},
    };
    for (const auto& [path, contents] : media) backup.add_file("MediaDomain", path, contents);
    // Works on the stored file, so it has to follow add_file. Mode 0444 lets the test see whether
    // an exported copy takes over the mode of its source.
    fs::permissions(backup.stored_path("MediaDomain", att + "ro/01/GUIDRO/readonly.txt"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, fs::perm_options::replace);

    // A stored file that is a link to a file outside.
    write_file(outside / "hostname", SECRET);
    backup.add_link("MediaDomain", att + "ln/01/LINK/hostname.txt", outside / "hostname");

    // A stored file whose folder is a link to a folder outside: a folder name no
    // other stored file uses, holding a file under the id the index names.
    std::string id = BackupBuilder::file_id("MediaDomain", att + "ln/02/LINK2/folder.txt");
    for (int prefix = 0; prefix < 256; ++prefix) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", prefix);
        // A folder already in use holds real stored files, so the search moves on to the first
        // free two-digit name.
        if (fs::exists(root / hex)) continue;
        // The folder is named after the first two digits of the id, so both must change together:
        // with "00" free, root/00/<id> leads to outside/folder/<id>.
        id.replace(0, 2, hex);
        fs::create_directories(outside / "folder");
        write_file(outside / "folder" / velmora::platform::utf8_path(id), SECRET);
        fs::create_directory_symlink(outside / "folder", root / hex);
        backup.add_index_row("MediaDomain", att + "ln/02/LINK2/folder.txt", id);
        break;
    }
    backup.finish();
}

}  // namespace velmora::testing
