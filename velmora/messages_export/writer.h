#pragma once
// Internal to the messages export: the pieces of its writing side, one source file
// each: attachments.cpp (extraction and attachment names), csv.cpp (messages.csv),
// pages.cpp (conversation pages, page names, the index page), extras_html.cpp
// (reactions, replies, edits, unsent messages, effects and app cards on a page),
// search_index.cpp (the index page's search), text_export.cpp (the plain-text copies),
// heic_preview.cpp and heic_preview_tool.cpp (previews of HEIC photos), page_text.cpp
// (the text forms that pages and the CSV share). Everything runs on the export's
// thread unless said otherwise.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmora/messages_export/message_store.h"

namespace velmora::device_backup {
class Backup;
}

namespace velmora::messages_export::detail {

// ---- Text forms (page_text.cpp) ----

// "%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%A, %B %d, %Y", "%I:%M %p", "%B %d, %Y %I:%M %p"
void append_date(std::string& out, const LocalTime& t);
void append_datetime(std::string& out, const LocalTime& t);
std::string day_text(const LocalTime& t);
// "March 2023"
std::string month_text(const LocalTime& t);
void append_time12(std::string& out, const LocalTime& t);
void append_stamp(std::string& out, const LocalTime& t);

// HTML-escaped, line breaks written as CR LF.
void append_escaped(std::string& out, std::string_view text);
// A link to a path relative to the page: every segment percent-encoded (UTF-8,
// only letters, digits and - . _ ~ kept), then HTML-escaped.
void append_link(std::string& out, std::string_view relative_path);
// A CSV field, quoted when it holds a comma, quote, CR or LF.
void append_csv_field(std::string& out, std::string_view field);

// The noun for a count: "message" for 1, "messages" for every other count.
std::string_view noun(std::int64_t n, std::string_view one, std::string_view many);

// ---- Attachments (attachments.cpp) ----

struct Extraction {
    std::unordered_map<std::string, std::string> extracted;  // database file name -> path relative to export
    std::map<std::string, std::int64_t> counts;               // by sub-folder; "" for the media folder itself
    std::string media_name;                                   // "attachments" or "Message Media"
    std::unordered_map<std::string, std::string> previews;    // database file name -> JPEG preview of a HEIC photo
};

// Copies every attachment the backup holds into the media folder of `layout`,
// with a JPEG preview beside each HEIC photo that decodes.
// An attachment that cannot be read or written is left out, the export goes on.
Extraction extract_attachments(device_backup::Backup& backup, const MessageStore& store,
                               const std::filesystem::path& export_dir, const std::string& layout);

// ---- Senders ----

// Sender names, resolved once per handle.
struct Names {
    const MessageStore& store;
    std::vector<std::optional<std::string>> senders;  // per handle index, filled on first use

    explicit Names(const MessageStore& s) : store(s), senders(s.handles.size()) {}
    const std::string& sender(const MessageRow& row);
    const std::string& of(bool from_me, std::uint32_t handle);  // "Me", or the name for the handle
};

// ---- What newer phones add to a message (extras_html.cpp; words in message_extras.h) ----

// The text a message shows as plain text (CSV, text exports): its own, "This message
// was unsent", or for an app's card without text what the card is. `scratch` holds
// the text when it is not the row's own.
std::string_view plain_text(const MessageRow& row, const MessageExtras* extras, std::string& scratch);
// A message's reactions as text, "❤️ Bob; 👍 Me"; empty when it has none.
std::string reactions_text(const MessageExtras& extras, Names& names);
// The start of the message a reply answers, on one line: its text, what its card
// is, "Attachment" or "Message".
std::string reply_quote(const MessageRow& original, const MessageStore& store);

// Style rules of the pieces below, for a page that shows any of them.
const std::string& extras_css();
// The icons of reactions, defined once on a page that shows any (before their use).
extern const char* const REACTION_SYMBOLS;

// A reply's quote of the message it answers, a link to that message's anchor
// (id='m{ROWID}') on `page_name` ("" for the same page).
void append_reply_quote(std::string& page, std::string_view page_name, const MessageRow& original,
                        const MessageStore& store, Names& names);
// What an app's card is, before the message's own pieces.
void append_app_card(std::string& page, const MessageExtras& extras);
// "This message was unsent", in place of the text.
void append_unsent(std::string& page);
// After the text: the send effect, "Edited" (with the earlier versions on request)
// and the reactions.
void append_after_text(std::string& page, const MessageExtras& extras, const Extraction& media, Names& names,
                       LocalClock& clock, const MessageStore& store);

// ---- messages.csv (csv.cpp) ----

void write_csv(const std::filesystem::path& path, const MessageStore& store, Names& names, LocalClock& clock);

// ---- The index page's search (search_index.cpp) ----

inline constexpr const char* SEARCH_INDEX_FILE = "search-index.js";

// The distinct words of one conversation's messages, folded as the index page's
// script folds a query.
class ConversationWords {
public:
    void add(std::string_view text);
    std::string joined() const;  // sorted, space-separated

private:
    std::unordered_set<std::string> words_;
    std::string word_;  // scratch
};

// What the index page's search reads: per conversation (in index order) its words,
// participants included, and its pages; per message a short entry that links to
// the message on its page. Entries stop once the index reaches its byte budget, so
// the index page stays quick to load whatever the database holds.
class SearchIndex {
public:
    void add_conversation(std::string words, std::vector<std::string> page_links);
    // Returns false once the budget is spent (the entry is then left out).
    bool add_message(std::size_t conversation, std::size_t page, std::int64_t mid, const std::optional<LocalTime>& when,
                     std::string_view sender, std::string_view text);
    void write(const std::filesystem::path& path) const;

private:
    std::vector<std::string> words_;
    std::vector<std::vector<std::string>> pages_;
    std::string messages_;  // JSON array members, written as they come
    bool full_ = false;
};
// The index page's script (without its script element).
const std::string& search_script();

// ---- Plain text (text_export.cpp) ----

// Beside the conversations folder of the pages.
inline constexpr const char* TEXT_FOLDER = "text";

// One conversation as a UTF-8 text file with LF line breaks, one line per message
// ("2024-05-18 10:42  Bob: text") and per attachment, and indented notes under a
// message for what newer phones add (the message a reply answers, the effect,
// "edited" with the earlier texts, the reactions). `positions`: where in `rows` the
// messages that replies answer are.
void write_conversation_text(const std::filesystem::path& path, const std::string& conversation,
                             const std::vector<std::uint32_t>& rows,
                             const std::unordered_map<std::int64_t, std::size_t>& positions,
                             const MessageStore& store, const Extraction& media, Names& senders, LocalClock& clock);

// ---- Pages (pages.cpp) ----

struct ContactPhotos;  // contact_photos.h

struct PagesWritten {
    std::int64_t messages = 0;
    std::int64_t conversations = 0;
};

// Writes one page per conversation with messages under export_dir/conversations,
// then index.html, with the contacts' photos beside their names.
PagesWritten write_pages(const std::filesystem::path& export_dir, const MessageStore& store,
                         const Extraction& media, const ContactPhotos& photos, Names& names, LocalClock& clock);

}  // namespace velmora::messages_export::detail
