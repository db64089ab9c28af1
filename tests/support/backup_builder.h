#pragma once
// Writers of device-backup folders and of the phone's messages and contacts
// databases, for tests and benchmarks. Independent of the reader under test: the
// encryption is done here with OpenSSL directly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::testing {

// A device-backup folder as the phone's backup service leaves it. Files are stored
// as they are added; finish() writes Manifest.db, Manifest.plist, Info.plist and
// Status.plist. A non-empty password makes an encrypted backup.
struct KeyDerivation {
    std::uint32_t dpic = 1000;  // PBKDF2-SHA256 rounds (phones use 10,000,000)
    std::uint32_t iter = 10;    // PBKDF2-SHA1 rounds
};

class BackupBuilder {
public:
    explicit BackupBuilder(std::filesystem::path root, std::string password = {}, KeyDerivation kdf = {});
    ~BackupBuilder();
    BackupBuilder(const BackupBuilder&) = delete;
    BackupBuilder& operator=(const BackupBuilder&) = delete;

    void add_file(const std::string& domain, const std::string& relative_path, const std::string& contents);
    // An index row whose file id is given and whose file is not stored (damaged or hostile backups).
    void add_index_row(const std::string& domain, const std::string& relative_path, const std::string& file_id);
    void add_directory(const std::string& domain, const std::string& relative_path);
    // A stored file that is a symbolic link to `target` (hostile backups).
    void add_link(const std::string& domain, const std::string& relative_path, const std::filesystem::path& target);
    // Where add_file stored the file (plain backups keep the contents there as they are).
    std::filesystem::path stored_path(const std::string& domain, const std::string& relative_path) const;
    void finish();

    const std::filesystem::path& root() const { return root_; }
    static std::string file_id(const std::string& domain, const std::string& relative_path);

private:
    struct Row {
        std::string file_id, domain, relative_path;
        int flags = 1;
        std::string blob;
    };
    std::string mbfile_blob(const std::string& relative_path, std::uint64_t size, const std::string& key) const;

    std::filesystem::path root_;
    std::string password_;
    KeyDerivation kdf_;
    std::vector<Row> rows_;
    std::vector<std::string> class_keys_;  // index = protection class - 1
    bool finished_ = false;
};

// The typedstream archive in which newer phones keep a message's text.
std::string attributed_body(const std::string& text);

// A message_summary_info blob (binary plist) as an edited message carries it: under
// "ec", part 0's versions {"t": attributed_body(text), "d": seconds since 2001},
// oldest first, the last being the text the message holds now.
struct TextVersion {
    std::string text;
    double seconds = 0;
};
std::string edit_summary(const std::vector<TextVersion>& versions);

// The columns of a message that newer phones have (SmsDbBuilder::Schema::current only).
struct NewerColumns {
    std::optional<std::string> associated_message_guid;  // "p:0/GUID" for a reaction
    std::int64_t associated_message_type = 0;             // 2000-2007 added, 3000-3007 removed
    std::optional<std::string> associated_message_emoji;
    std::optional<std::string> thread_originator_guid;
    std::int64_t date_edited = 0;
    std::int64_t date_retracted = 0;
    std::optional<std::string> message_summary_info;  // blob, see edit_summary
    std::optional<std::string> expressive_send_style_id;
    std::optional<std::string> balloon_bundle_id;

    // A reaction of `type` to `target`; a reply to the message of GUID `original`; an
    // edit at `when` (phone time) with its summary; a message unsent at `when`; a send
    // effect; an app's card.
    static NewerColumns reaction(std::string target, std::int64_t type, std::optional<std::string> emoji = {});
    static NewerColumns reply_to(std::string original);
    static NewerColumns edited(std::int64_t when, std::optional<std::string> summary = {});
    static NewerColumns retracted(std::int64_t when);
    static NewerColumns effect(std::string style);
    static NewerColumns card(std::string bundle);
};

// The phone's messages database (the tables and columns the phone has, trimmed of
// those nothing reads). Inserts run inside one transaction until commit().
class SmsDbBuilder {
public:
    // current: a phone of today (iOS 17 on). ios9: a phone before reactions, replies,
    // edits, effects and app cards, whose message table has none of their columns.
    enum class Schema { current, ios9 };
    explicit SmsDbBuilder(const std::filesystem::path& path, Schema schema = Schema::current);
    ~SmsDbBuilder();
    SmsDbBuilder(const SmsDbBuilder&) = delete;
    SmsDbBuilder& operator=(const SmsDbBuilder&) = delete;

    std::int64_t add_handle(const std::string& id, const std::string& service = "iMessage");
    std::int64_t add_chat(const std::string& chat_identifier, const std::optional<std::string>& display_name = {},
                          const std::string& service = "iMessage");
    struct Message {
        std::optional<std::string> text;
        std::optional<std::string> attributed_body;
        std::optional<std::int64_t> date;
        bool from_me = false;
        std::int64_t handle_id = 0;
        std::optional<std::string> service = std::string("iMessage");
    };
    using Newer = NewerColumns;
    std::int64_t add_message(const Message& m, const NewerColumns& newer = NewerColumns());
    // The GUID the message was given.
    std::string guid(std::int64_t message_id);
    void link(std::int64_t chat_id, std::int64_t message_id);
    // A chat member (chat_handle_join), who need not have written there.
    void add_member(std::int64_t chat_id, std::int64_t handle_id);
    std::int64_t add_attachment(const std::optional<std::string>& filename, const std::optional<std::string>& mime);
    void attach(std::int64_t message_id, std::int64_t attachment_id);
    void exec(const std::string& sql);
    void commit();

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* handle_ = nullptr;
    sqlite3_stmt* chat_ = nullptr;
    sqlite3_stmt* message_ = nullptr;
    sqlite3_stmt* link_ = nullptr;
    sqlite3_stmt* attachment_ = nullptr;
    sqlite3_stmt* attach_ = nullptr;
    Schema schema_;
    std::int64_t guid_ = 0;
};

// The phone's contacts database: ABPerson and ABMultiValue.
class AddressBookBuilder {
public:
    explicit AddressBookBuilder(const std::filesystem::path& path);
    ~AddressBookBuilder();
    AddressBookBuilder(const AddressBookBuilder&) = delete;
    AddressBookBuilder& operator=(const AddressBookBuilder&) = delete;

    // values: phone numbers and e-mail addresses (property chosen by the "@").
    std::int64_t add_person(const std::optional<std::string>& first, const std::optional<std::string>& last,
                            const std::optional<std::string>& organization, const std::vector<std::string>& values);

private:
    sqlite3* db_ = nullptr;
};

// The address book's image database: one thumbnail per row (record_id is the
// person's ROWID in the contacts database; data is stored as given).
struct Thumbnail {
    std::int64_t record_id = 0;
    std::string data;
};
void write_address_book_images(const std::filesystem::path& path, const std::vector<Thumbnail>& thumbnails);

// A real 8 x 8 JPEG and a real 2 x 2 PNG, as a contact's thumbnail may be.
std::string tiny_jpeg();
std::string tiny_png();

}  // namespace velmora::testing
