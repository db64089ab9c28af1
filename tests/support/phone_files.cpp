#include "tests/support/phone_files.h"

#include <chrono>

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"
#include "platform/utf8_path.h"

namespace velmora::testing {

void write_phone_files(const std::filesystem::path& folder, const std::vector<PhoneMessage>& messages) {
    namespace fs = std::filesystem;
    fs::remove_all(folder);
    fs::path sms_dir = folder / "HomeDomain" / "Library" / "SMS";
    fs::create_directories(sms_dir);
    {
        SmsDbBuilder sms(sms_dir / "sms.db");
        std::int64_t alice = sms.add_handle("+15551234567", "iMessage");
        std::int64_t chat = sms.add_chat("+15551234567");
        std::int64_t date = 700000000;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            std::int64_t id = sms.add_message({m.text, std::nullopt, date + static_cast<std::int64_t>(i) * 60,
                                               i % 2 == 1, i % 2 == 1 ? 0 : alice, std::string("iMessage")});
            sms.link(chat, id);
            if (m.attachment.empty()) continue;
            std::string rel = "Library/SMS/Attachments/a" + std::to_string(i) + "/" + m.attachment;
            sms.attach(id, sms.add_attachment("~/" + rel, std::string("image/jpeg")));
            write_file(folder / "MediaDomain" / velmora::platform::utf8_path(rel), std::string(m.attachment_size, static_cast<char>('a' + i % 26)));
        }
        sms.commit();
    }
    fs::path ab_dir = folder / "HomeDomain" / "Library" / "AddressBook";
    fs::create_directories(ab_dir);
    {
        AddressBookBuilder ab(ab_dir / "AddressBook.sqlitedb");
        ab.add_person("Alice", "Smith", std::nullopt, {"+1 (555) 123-4567"});
    }
    // A phone tells changed files by their times; a rewrite within the same second
    // must still look changed, so every call gives its files a time of its own (in
    // the past, as a phone's files are: a day ago, a minute later per call).
    static int calls = 0;
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::minutes(++calls);
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) fs::last_write_time(e.path(), when);
}

}  // namespace velmora::testing
