// One HTML page per conversation and the index page, each written whole under a
// temporary name and then renamed over the earlier one.
#include <chrono>
#include <map>
#include <unordered_set>

#include "platform/files.h"
#include "velmora/format.h"
#include "velmora/messages_export/contact_photos.h"
#include "velmora/messages_export/heic_preview.h"
#include "velmora/messages_export/names.h"
#include "velmora/messages_export/writer.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export::detail {

namespace fs = std::filesystem;

namespace {

// Every line break of a written page is CR LF.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// Colours come from the variables of :root, one set per colour scheme; every text
// colour stands at least 4.5:1 against each background it is drawn on, in both.
const std::string& page_css() {
    static const std::string css = with_crlf(R"(
:root{color-scheme:light dark;--bg:#f2f2f7;--text:#111;--muted:#5c5c63;--link:#0058c4;--card:#fff;--me:#0a60d0;--me-text:#fff;--sms:#1f7a35;--them:#e5e5ea;--them-text:#000}
@media (prefers-color-scheme:dark){:root{--bg:#000;--text:#f2f2f7;--muted:#a1a1a8;--link:#5eb0ff;--card:#1c1c1e;--them:#2c2c2e;--them-text:#fff}}
body{font-family:"Segoe UI",system-ui,sans-serif;background:var(--bg);margin:0;padding:20px;color:var(--text)}
.wrap{max-width:760px;margin:0 auto}
h1{font-size:1.3rem}
a{color:var(--link);text-decoration:none}
.bubble{max-width:70%;padding:8px 14px;border-radius:18px;margin:2px 0;display:inline-block;word-wrap:break-word;overflow-wrap:break-word;white-space:pre-wrap;text-align:left}
.row{display:flex;flex-direction:column;margin:6px 0}
.me{align-items:flex-end}
.them{align-items:flex-start}
.me .bubble{background:var(--me);color:var(--me-text)}
.them .bubble{background:var(--them);color:var(--them-text)}
.sms.me .bubble{background:var(--sms)}
.me .bubble a{color:inherit;text-decoration:underline}
.meta{font-size:.72rem;color:var(--muted);margin:2px 6px}
.day{text-align:center;color:var(--muted);font-size:.8rem;margin:18px 0 6px}
img.att{max-width:280px;border-radius:12px;display:block;margin:4px 0}
.card{background:var(--card);border-radius:12px;padding:14px 18px;margin:10px 0;display:block}
.card small{color:var(--muted)}
video.att{max-width:280px;border-radius:12px;display:block;margin:4px 0;background:#000}
audio.att{display:block;margin:4px 0;max-width:280px}
.ico{width:1em;height:1em;vertical-align:-.15em;fill:none;stroke:currentColor;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}
h1 .ico{color:var(--link)}
.defs{position:absolute;width:0;height:0;overflow:hidden}
.chunk{content-visibility:auto;contain-intrinsic-size:auto 10000px}
.pages{color:var(--muted);font-size:.9rem}
.pages a,.pages b{display:inline-block;min-width:1.6em;text-align:center}
.search{display:flex;align-items:center;gap:8px;background:var(--card);border-radius:12px;padding:8px 14px;color:var(--muted)}
.search input{flex:1;border:0;outline:0;font:inherit;background:transparent;color:var(--text)}
#found{color:var(--muted);font-size:.85rem;min-height:1em}
.avatar{width:1.6em;height:1.6em;border-radius:50%;object-fit:cover;vertical-align:middle;margin-right:.4em}
.meta .avatar{width:1.4em;height:1.4em}
.search-results a{display:block;background:var(--card);border-radius:12px;padding:10px 18px;margin:6px 0;color:inherit}
.search-results small{color:var(--muted)}
.search-results span{display:block;white-space:pre-wrap;overflow-wrap:break-word}
.date-range{color:var(--muted);margin:-8px 0 8px}
.date-jump{font-size:.85rem;color:var(--muted);margin:6px 0}
.date-jump a{display:inline-block;margin-right:.6em}
.row:target .bubble{outline:3px solid #ff9500;outline-offset:2px}
)");
    return css;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The last component of a path relative to the export.
std::string_view last_component(std::string_view rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Icons drawn inline, so that they show without an emoji font. A page defines the
// paper clip once (CLIP_SYMBOL) and uses it per attachment (CLIP).
constexpr const char* CLIP_SYMBOL =
    "<svg class='defs' aria-hidden='true'><symbol id='clip' viewBox='0 0 24 24'>"
    "<path d='M16.5 6.5v9.5a4.5 4.5 0 0 1-9 0V5.5a3 3 0 0 1 6 0v10a1.5 1.5 0 0 1-3 0V7'/></symbol></svg>";
constexpr const char* CLIP = "<svg class='ico' aria-hidden='true'><use href='#clip'/></svg>";
constexpr const char* CHAT_ICON =
    "<svg class='ico' viewBox='0 0 24 24' aria-hidden='true'>"
    "<path d='M4 4.5h16a1.5 1.5 0 0 1 1.5 1.5v10a1.5 1.5 0 0 1-1.5 1.5h-10l-5 4v-4H4A1.5 1.5 0 0 1 2.5 16V6A1.5 1.5 0 0 1 4 "
    "4.5z'/></svg>";
constexpr const char* SEARCH_ICON =
    "<svg class='ico' viewBox='0 0 24 24' aria-hidden='true'><circle cx='10.5' cy='10.5' r='6.5'/>"
    "<path d='M15.5 15.5l5 5'/></svg>";

// A conversation longer than this continues on numbered pages linked from its first
// one, so that every page opens quickly; within a page, messages come in chunks
// that the browser lays out only when they scroll into view (still found by the
// browser's find).
constexpr std::size_t MESSAGES_PER_PAGE = 10000;
constexpr std::size_t MESSAGES_PER_CHUNK = 200;

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
    return s && s->rfind(prefix, 0) == 0;
}

// What every page of a conversation shows at its top: the dates of its first and
// last dated message, and per month its first message with the page it is on.
// Rows come in the database's date order, whose units may differ between rows, so
// the outline compares what the page shows, not the order.
struct Outline {
    struct Month {
        std::string label;
        std::size_t page = 0;
        std::int64_t mid = 0;
    };
    std::optional<LocalTime> first, last;
    std::map<long, Month> months;  // by year * 100 + month
};

// A hostile date range cannot make the month list longer than a century.
constexpr std::size_t MAX_MONTHS = 1200;

long day_key(const LocalTime& t) { return long(t.year) * 10000 + t.month * 100 + t.day; }

Outline outline_of(const std::vector<std::uint32_t>& rows, const MessageStore& store, LocalClock& clock) {
    Outline o;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MessageRow& row = store.rows[rows[i]];
        if (!row.time) continue;
        LocalTime t = clock(*row.time);
        if (!o.first || day_key(t) < day_key(*o.first)) o.first = t;
        if (!o.last || day_key(t) > day_key(*o.last)) o.last = t;
        long month = long(t.year) * 100 + t.month;
        if (o.months.size() < MAX_MONTHS || o.months.count(month))
            o.months.try_emplace(month, Outline::Month{month_text(t), i / MESSAGES_PER_PAGE, row.mid});
    }
    return o;
}

void append_outline(std::string& page, const Outline& outline, const std::vector<std::string>& names,
                    std::size_t current) {
    if (outline.first) {
        page += "\r\n<p class='date-range'>";
        append_date(page, *outline.first);
        if (day_key(*outline.first) != day_key(*outline.last)) {
            page += " to ";
            append_date(page, *outline.last);
        }
        page += "</p>";
    }
    if (outline.months.empty()) return;
    page += "\r\n<nav class='date-jump'>Jump to:";
    for (const auto& [key, month] : outline.months) {
        page += " <a href='";
        if (month.page != current) append_link(page, names[month.page]);
        page += "#m" + std::to_string(month.mid) + "'>";
        append_escaped(page, month.label);
        page += "</a>";
    }
    page += "</nav>";
}

struct IndexItem {
    std::string conversation;
    std::size_t count = 0;
    std::optional<DateTime> last;
    std::string page;  // relative to the export folder
    const std::string* photo = nullptr;  // relative to the export folder
};

// A contact's photo as a small round picture; `up` leads from the page to the export folder.
void append_avatar(std::string& page, const std::string* photo, std::string_view up) {
    if (!photo) return;
    page += "<img class='avatar' src='";
    page += up;
    append_link(page, *photo);
    page += "' alt=''>";
}

// Photos of the senders in a group conversation, looked up once per handle.
struct SenderPhotos {
    const ContactPhotos& photos;
    const MessageStore& store;
    std::vector<std::optional<const std::string*>> by_handle;

    SenderPhotos(const ContactPhotos& p, const MessageStore& s) : photos(p), store(s), by_handle(s.handles.size()) {}

    const std::string* of(std::uint32_t handle) {
        auto& slot = by_handle[handle];
        if (!slot) {
            const auto& h = store.handles[handle];
            slot = photos.for_handle(h ? std::optional<std::string_view>(*h) : std::nullopt);
        }
        return *slot;
    }
};

// The page file of a conversation: its cleaned name, then "_2", "_3" and so on
// until no page of this export has the name in any letter case, and no folder
// stands in the way. Every candidate fits the file-name limit with its ending.
std::string page_name(const fs::path& folder, const std::string& conversation, FoldedNames& used) {
    std::string base = safe_filename(conversation);
    for (int i = 1;; ++i) {
        std::string name = fit_name(base, (i == 1 ? std::string() : "_" + std::to_string(i)) + ".html");
        if (used.contains(name)) continue;
        if (platform::entry_kind(folder / platform::utf8_path(name)) == platform::EntryKind::folder) continue;
        used.insert(name);
        return name;
    }
}

// The name of page `number` (2, 3, ...) of a conversation whose first page is
// `first`: "{first}_page{number}.html", suffixed further when taken.
std::string continuation_name(const fs::path& folder, const std::string& first, std::size_t number,
                              FoldedNames& used) {
    std::string stem = first.substr(0, first.size() - 5) + "_page" + std::to_string(number);
    for (int i = 1;; ++i) {
        std::string name = fit_name(stem, (i == 1 ? std::string() : "_" + std::to_string(i)) + ".html");
        if (used.contains(name)) continue;
        if (platform::entry_kind(folder / platform::utf8_path(name)) == platform::EntryKind::folder) continue;
        used.insert(name);
        return name;
    }
}

// Page links of a conversation that spans several pages; `current` counts from 0.
void append_page_links(std::string& page, const std::vector<std::string>& names, std::size_t current, bool full) {
    page += "\r\n<nav class='pages'>";
    if (full) {
        page += "Page " + std::to_string(current + 1) + " of " + std::to_string(names.size()) + ":";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i == current) {
                page += " <b>" + std::to_string(i + 1) + "</b>";
                continue;
            }
            page += " <a href='";
            append_link(page, names[i]);
            page += "'>" + std::to_string(i + 1) + "</a>";
        }
    }
    if (current > 0) {
        page += full ? " &middot; " : "";
        page += "<a href='";
        append_link(page, names[current - 1]);
        page += "'>&larr; Earlier messages</a>";
    }
    if (current + 1 < names.size()) {
        page += current > 0 || full ? " &middot; " : "";
        page += "<a href='";
        append_link(page, names[current + 1]);
        page += "'>Later messages &rarr;</a>";
    }
    page += "</nav>";
}

void append_attachment(std::string& page, const AttachmentRow& att, const Extraction& media) {
    auto rel = att.filename ? media.extracted.find(*att.filename) : media.extracted.end();
    if (rel == media.extracted.end()) {
        page += "\r\n<div class='bubble'>";
        page += CLIP;
        page += " [attachment not in backup]</div>";
        return;
    }
    std::string_view file = last_component(rel->second);
    auto preview = media.previews.find(*att.filename);
    bool heic = is_heic(file, att.mime_type);
    if (preview != media.previews.end() || (starts_with(att.mime_type, "image/") && !heic)) {
        // The picture links to the original; a HEIC photo shows through its JPEG preview.
        page += "\r\n<a href='../";
        append_link(page, rel->second);
        page += "'><img class='att' src='../";
        append_link(page, preview != media.previews.end() ? preview->second : rel->second);
        page += "' alt='";
        append_escaped(page, file);
        page += "'></a>";
        return;
    }
    // Players where the browser can play the file; the link stays for every file.
    bool video = starts_with(att.mime_type, "video/"), audio = starts_with(att.mime_type, "audio/");
    if (video || audio) {
        page += video ? "\r\n<video class='att' controls preload='metadata'>" : "\r\n<audio class='att' controls preload='metadata'>";
        page += "<source src='../";
        append_link(page, rel->second);
        page += "' type='";
        append_escaped(page, *att.mime_type);
        page += "'>";
        if (*att.mime_type == "video/quicktime") {
            // Browsers other than Safari play a phone's H.264 movie when asked as MP4.
            page += "<source src='../";
            append_link(page, rel->second);
            page += "' type='video/mp4'>";
        }
        page += video ? "</video>" : "</audio>";
    }
    page += "\r\n<div class='bubble'>";
    page += CLIP;
    page += " <a href='../";
    append_link(page, rel->second);
    page += "'>";
    append_escaped(page, file);
    page += "</a></div>";
}

// Page `number` (from 0) of a conversation, named names[number]: its share of `rows`,
// MESSAGES_PER_PAGE of them, whose words go into `words` for the index's search.
// `positions`: where in `rows` the messages that replies answer are.
void write_conversation_page(const fs::path& folder, const std::string& conversation,
                             const std::vector<std::uint32_t>& rows, std::size_t number,
                             const std::vector<std::string>& names,
                             const std::unordered_map<std::int64_t, std::size_t>& positions, const MessageStore& store,
                             const std::vector<bool>& sms_service, const Extraction& media, Names& senders,
                             const std::string* photo, SenderPhotos* sender_photos, LocalClock& clock,
                             ConversationWords& words, std::string& page, const Outline& outline, SearchIndex& index,
                             std::size_t conversation_number) {
    // Written through in 1 MB pieces, so a conversation of any length costs no more memory.
    platform::StagedFile file(folder / platform::utf8_path(names[number]));
    std::size_t begin = number * MESSAGES_PER_PAGE, end = std::min(rows.size(), begin + MESSAGES_PER_PAGE);
    // What newer phones add takes its style rules, and reactions their icons, only
    // where a page shows any.
    bool any_extras = false, reactions = false;
    for (std::size_t i = begin; i < end && !reactions; ++i)
        if (const MessageExtras* e = store.extras_of(store.rows[rows[i]])) {
            any_extras = true;
            reactions = !e->reactions.empty();
        }
    page.clear();
    page += "<!DOCTYPE html><html><head><meta charset='utf-8'><title>";
    append_escaped(page, conversation);
    page += "</title>\r\n<style>";
    page += page_css();
    if (any_extras) page += extras_css();
    page += "</style></head><body><div class='wrap'>\r\n"
            "<p><a href='../index.html'>&larr; All conversations</a></p>\r\n<h1>";
    append_avatar(page, photo, "../");
    append_escaped(page, conversation);
    page += "</h1>";
    page += CLIP_SYMBOL;
    append_outline(page, outline, names, number);
    if (reactions) page += REACTION_SYMBOLS;
    if (names.size() > 1) append_page_links(page, names, number, true);
    // The day of the previous message: -1 none yet, 0 unknown date, else y*10000+m*100+d.
    long previous_day = -1;
    for (std::size_t i = begin; i < end; ++i) {
        const MessageRow& row = store.rows[rows[i]];
        if ((i - begin) % MESSAGES_PER_CHUNK == 0) page += i == begin ? "\r\n<div class='chunk'>" : "</div>\r\n<div class='chunk'>";
        std::optional<LocalTime> local;
        if (row.time) local = clock(*row.time);
        long day = local ? long(local->year) * 10000 + local->month * 100 + local->day : 0;
        if (day != previous_day) {
            page += "\r\n<div class='day'>";
            page += local ? day_text(*local) : std::string("Unknown date");
            page += "</div>";
            previous_day = day;
        }
        // Every message is reachable as #m{ROWID}.
        page += row.from_me ? "\r\n<div class='row me " : "\r\n<div class='row them ";
        page += sms_service[row.service] ? "sms'" : "imessage'";
        page += " id='m" + std::to_string(row.mid) + "'>";
        const MessageExtras* extras = store.extras_of(row);
        if (extras && extras->reply_to) {
            if (auto at = positions.find(*extras->reply_to); at != positions.end()) {
                std::size_t target_page = at->second / MESSAGES_PER_PAGE;
                append_reply_quote(page, target_page == number ? std::string_view() : names[target_page],
                                   store.rows[rows[at->second]], store, senders);
            }
        }
        if (extras && !extras->balloon.empty()) append_app_card(page, *extras);
        if (auto atts = store.attachments.find(row.mid); atts != store.attachments.end())
            for (const auto& att : atts->second) append_attachment(page, att, media);
        if (extras && extras->unsent) {
            append_unsent(page);
        } else if (!row.text.empty()) {
            page += "\r\n<div class='bubble'>";
            append_escaped(page, row.text);
            page += "</div>";
            words.add(row.text);
            index.add_message(conversation_number, number, row.mid, local, senders.sender(row), row.text);
        }
        if (row.text.empty() && !(extras && extras->unsent)) {
            // A message of attachments only is found by its sender and file names.
            if (auto atts = store.attachments.find(row.mid); atts != store.attachments.end()) {
                std::string files;
                for (const auto& att : atts->second)
                    if (att.filename) {
                        if (!files.empty()) files += ", ";
                        std::size_t slash = att.filename->rfind('/');
                        files += std::string_view(*att.filename).substr(slash == std::string::npos ? 0 : slash + 1);
                    }
                index.add_message(conversation_number, number, row.mid, local, senders.sender(row),
                                  files.empty() ? std::string_view("Attachment") : std::string_view(files));
            }
        }
        if (extras) append_after_text(page, *extras, media, senders, clock, store);
        page += "\r\n<div class='meta'>";
        if (sender_photos && !row.from_me) append_avatar(page, sender_photos->of(row.handle), "../");
        append_escaped(page, senders.sender(row));
        page += " &middot; ";
        if (local) append_time12(page, *local);
        page += "</div></div>";
        if (page.size() > (1 << 20)) {
            file.write(page);
            page.clear();
        }
    }
    if (end > begin) page += "</div>";
    if (names.size() > 1) append_page_links(page, names, number, false);
    page += "\r\n</div></body></html>";
    file.write(page);
    file.commit();
}

void write_index_page(const fs::path& page_path, const std::vector<IndexItem>& index_items, std::int64_t total_msgs,
                      LocalClock& clock) {
    std::string page = "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Messages Backup</title>\r\n<style>";
    page += page_css();
    page += "</style></head><body><div class='wrap'>\r\n<h1>";
    page += CHAT_ICON;
    page += " Messages Backup</h1>\r\n<p>";
    auto conversations = static_cast<std::int64_t>(index_items.size());
    page += std::to_string(conversations);
    page += ' ';
    page += noun(conversations, "conversation", "conversations");
    page += " &middot; ";
    page += format::thousands(total_msgs);
    page += ' ';
    page += noun(total_msgs, "message", "messages");
    page += " &middot; exported ";
    append_stamp(page, to_local(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())));
    page += "</p>\r\n<label class='search'>";
    page += SEARCH_ICON;
    page += "<input type='search' id='q' placeholder='Search names and messages' aria-label='Search names and "
            "messages' autocomplete='off'></label>\r\n<p id='found' aria-live='polite'></p>"
            "\r\n<div class='search-results' id='results'></div>";
    for (const auto& item : index_items) {
        page += "\r\n<a class='card' href='";
        append_link(page, item.page);
        page += "'><b>";
        append_avatar(page, item.photo, "");
        append_escaped(page, item.conversation);
        page += "</b><br><small>";
        auto count = static_cast<std::int64_t>(item.count);
        page += format::thousands(count);
        page += ' ';
        page += noun(count, "message", "messages");
        page += " &middot; last: ";
        if (item.last) append_date(page, clock(*item.last));
        page += "</small></a>";
    }
    page += "\r\n<script>";
    page += search_script();
    page += "</script>\r\n</div></body></html>";
    platform::StagedFile file(page_path);
    file.write(page);
    file.commit();
}

}  // namespace

PagesWritten write_pages(const fs::path& export_dir, const MessageStore& store, const Extraction& media,
                         const ContactPhotos& photos, Names& names, LocalClock& clock) {
    std::vector<bool> sms_service(store.services.size(), false);
    for (std::size_t i = 1; i < store.services.size(); ++i) sms_service[i] = lower_ascii(*store.services[i]) == "sms";

    const fs::path folder = export_dir / "conversations";
    const fs::path text_folder = export_dir / TEXT_FOLDER;
    std::vector<IndexItem> index_items;
    SearchIndex search;
    FoldedNames used;
    PagesWritten written;
    std::string page;
    SenderPhotos sender_photos{photos, store};
    for (const auto& chat : store.chats) {
        auto rows = store.by_chat.find(chat.chat_id);
        if (rows == store.by_chat.end() || rows->second.empty()) continue;
        written.messages += static_cast<std::int64_t>(rows->second.size());
        const std::string& conv = store.conv_names.at(chat.chat_id);
        std::vector<std::string> page_names{page_name(folder, conv, used)};
        std::size_t pages = (rows->second.size() + MESSAGES_PER_PAGE - 1) / MESSAGES_PER_PAGE;
        for (std::size_t n = 2; n <= pages; ++n) page_names.push_back(continuation_name(folder, page_names[0], n, used));
        // A group's identifier is no handle: its senders show their own photos instead.
        bool group = !chat.chat_identifier || chat.chat_identifier->starts_with("chat");
        const std::string* photo = group ? nullptr : photos.for_handle(*chat.chat_identifier);
        index_items.push_back({conv, rows->second.size(), store.rows[rows->second.back()].time,
                               "conversations/" + page_names[0], photo});
        // Where the messages that replies answer are, for the links of their quotes.
        std::unordered_map<std::int64_t, std::size_t> positions;
        std::unordered_set<std::int64_t> answered;
        for (std::uint32_t index : rows->second)
            if (const MessageExtras* extras = store.extras_of(store.rows[index]); extras && extras->reply_to)
                answered.insert(*extras->reply_to);
        if (!answered.empty())
            for (std::size_t i = 0; i < rows->second.size(); ++i)
                if (std::int64_t mid = store.rows[rows->second[i]].mid; answered.contains(mid))
                    positions.try_emplace(mid, i);
        // The search finds a conversation by its participants' names and addresses too.
        ConversationWords words;
        std::unordered_set<std::uint32_t> participants;
        for (std::uint32_t r : rows->second) {
            const MessageRow& row = store.rows[r];
            if (row.from_me || row.handle == 0 || !participants.insert(row.handle).second) continue;
            words.add(names.sender(row));
            if (const auto& h = store.handles[row.handle]) words.add(*h);
        }
        if (auto members = store.members.find(chat.chat_id); members != store.members.end())
            for (std::uint32_t handle : members->second) {
                if (!participants.insert(handle).second) continue;
                words.add(names.of(false, handle));
                if (const auto& h = store.handles[handle]) words.add(*h);
            }
        Outline outline = outline_of(rows->second, store, clock);
        std::size_t conversation_number = index_items.size() - 1;
        for (std::size_t n = 0; n < pages; ++n)
            write_conversation_page(folder, conv, rows->second, n, page_names, positions, store, sms_service, media, names,
                                    photo, group ? &sender_photos : nullptr, clock, words, page, outline, search,
                                    conversation_number);
        std::vector<std::string> links;
        for (const auto& name : page_names) {
            links.emplace_back("conversations/");
            append_link(links.back(), name);
        }
        search.add_conversation(words.joined(), std::move(links));

        // The plain-text copy goes to the text folder under the first page's name; a
        // folder in its way (left by something else) only costs that copy.
        std::string text_name = page_names[0].substr(0, page_names[0].size() - 5) + ".txt";
        if (platform::entry_kind(text_folder / platform::utf8_path(text_name)) != platform::EntryKind::folder)
            write_conversation_text(text_folder / platform::utf8_path(text_name), conv, rows->second, positions, store, media, names,
                                    clock);
    }
    search.write(export_dir / SEARCH_INDEX_FILE);
    write_index_page(export_dir / "index.html", index_items, written.messages, clock);
    written.conversations = static_cast<std::int64_t>(index_items.size());
    return written;
}

}  // namespace velmora::messages_export::detail
