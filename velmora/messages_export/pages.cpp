// One HTML page per conversation and the index page, each written whole under a
// temporary name and then renamed over the earlier one.
#include <chrono>
#include <unordered_set>

#include "platform/files.h"
#include "velmora/format.h"
#include "velmora/messages_export/heic_preview.h"
#include "velmora/messages_export/names.h"
#include "velmora/messages_export/writer.h"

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

const std::string& page_css() {
    static const std::string css = with_crlf(R"(
body{font-family:"Segoe UI",system-ui,sans-serif;background:#f2f2f7;margin:0;padding:20px;color:#111}
.wrap{max-width:760px;margin:0 auto}
h1{font-size:1.3rem}
a{color:#007aff;text-decoration:none}
.bubble{max-width:70%;padding:8px 14px;border-radius:18px;margin:2px 0;display:inline-block;word-wrap:break-word;overflow-wrap:break-word;white-space:pre-wrap;text-align:left}
.row{display:flex;flex-direction:column;margin:6px 0}
.me{align-items:flex-end}
.them{align-items:flex-start}
.me .bubble{background:#007aff;color:#fff}
.them .bubble{background:#e5e5ea;color:#000}
.sms.me .bubble{background:#34c759}
.meta{font-size:.72rem;color:#8e8e93;margin:2px 6px}
.day{text-align:center;color:#8e8e93;font-size:.8rem;margin:18px 0 6px}
img.att{max-width:280px;border-radius:12px;display:block;margin:4px 0}
.card{background:#fff;border-radius:12px;padding:14px 18px;margin:10px 0;display:block}
.card small{color:#8e8e93}
video.att{max-width:280px;border-radius:12px;display:block;margin:4px 0;background:#000}
audio.att{display:block;margin:4px 0;max-width:280px}
.ico{width:1em;height:1em;vertical-align:-.15em;fill:none;stroke:currentColor;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}
h1 .ico{color:#007aff}
.defs{position:absolute;width:0;height:0;overflow:hidden}
.chunk{content-visibility:auto;contain-intrinsic-size:auto 10000px}
.pages{color:#8e8e93;font-size:.9rem}
.pages a,.pages b{display:inline-block;min-width:1.6em;text-align:center}
.search{display:flex;align-items:center;gap:8px;background:#fff;border-radius:12px;padding:8px 14px;color:#8e8e93}
.search input{flex:1;border:0;outline:0;font:inherit;background:transparent;color:#111}
#found{color:#8e8e93;font-size:.85rem;min-height:1em}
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

struct IndexItem {
    std::string conversation;
    std::size_t count = 0;
    std::optional<DateTime> last;
    std::string page;  // relative to the export folder
};

// The page file of a conversation: its cleaned name, then "_2", "_3" and so on
// until no page of this export has the name in any letter case, and no folder
// stands in the way. Every candidate fits the file-name limit with its ending.
std::string page_name(const fs::path& folder, const std::string& conversation, FoldedNames& used) {
    std::string base = safe_filename(conversation);
    for (int i = 1;; ++i) {
        std::string name = fit_name(base, (i == 1 ? std::string() : "_" + std::to_string(i)) + ".html");
        if (used.contains(name)) continue;
        if (platform::entry_kind(folder / name) == platform::EntryKind::folder) continue;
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
        if (platform::entry_kind(folder / name) == platform::EntryKind::folder) continue;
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
                             LocalClock& clock, ConversationWords& words, std::string& page) {
    // Written through in 1 MB pieces, so a conversation of any length costs no more memory.
    platform::StagedFile file(folder / names[number]);
    std::size_t begin = number * MESSAGES_PER_PAGE, end = std::min(rows.size(), begin + MESSAGES_PER_PAGE);
    // What newer phones add takes its style rules, and reactions their icons, only
    // where a page shows any.
    bool extras = false, reactions = false;
    for (std::size_t i = begin; i < end && !reactions; ++i)
        if (const MessageExtras* e = store.extras_of(store.rows[rows[i]])) {
            extras = true;
            reactions = !e->reactions.empty();
        }
    page.clear();
    page += "<!DOCTYPE html><html><head><meta charset='utf-8'><title>";
    append_escaped(page, conversation);
    page += "</title>\r\n<style>";
    page += page_css();
    if (extras) page += extras_css();
    page += "</style></head><body><div class='wrap'>\r\n"
            "<p><a href='../index.html'>&larr; All conversations</a></p>\r\n<h1>";
    append_escaped(page, conversation);
    page += "</h1>";
    page += CLIP_SYMBOL;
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
        page += sms_service[row.service] ? "sms' id='m" : "imessage' id='m";
        page += std::to_string(row.mid);
        page += "'>";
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
        }
        if (extras) append_after_text(page, *extras, media, senders, clock, store);
        page += "\r\n<div class='meta'>";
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
            "messages' autocomplete='off'></label>\r\n<p id='found' aria-live='polite'></p>";
    for (const auto& item : index_items) {
        page += "\r\n<a class='card' href='";
        append_link(page, item.page);
        page += "'><b>";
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

PagesWritten write_pages(const fs::path& export_dir, const MessageStore& store, const Extraction& media, Names& names,
                         LocalClock& clock) {
    std::vector<bool> sms_service(store.services.size(), false);
    for (std::size_t i = 1; i < store.services.size(); ++i) sms_service[i] = lower_ascii(*store.services[i]) == "sms";

    const fs::path folder = export_dir / "conversations";
    std::vector<IndexItem> index_items;
    std::vector<std::string> search_words;
    FoldedNames used;
    PagesWritten written;
    std::string page;
    for (const auto& chat : store.chats) {
        auto rows = store.by_chat.find(chat.chat_id);
        if (rows == store.by_chat.end() || rows->second.empty()) continue;
        written.messages += static_cast<std::int64_t>(rows->second.size());
        const std::string& conv = store.conv_names.at(chat.chat_id);
        std::vector<std::string> page_names{page_name(folder, conv, used)};
        std::size_t pages = (rows->second.size() + MESSAGES_PER_PAGE - 1) / MESSAGES_PER_PAGE;
        for (std::size_t n = 2; n <= pages; ++n) page_names.push_back(continuation_name(folder, page_names[0], n, used));
        index_items.push_back(
            {conv, rows->second.size(), store.rows[rows->second.back()].time, "conversations/" + page_names[0]});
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
        ConversationWords words;
        for (std::size_t n = 0; n < pages; ++n)
            write_conversation_page(folder, conv, rows->second, n, page_names, positions, store, sms_service, media,
                                    names, clock, words, page);
        search_words.push_back(words.joined());
    }
    write_search_index(export_dir / SEARCH_INDEX_FILE, search_words);
    write_index_page(export_dir / "index.html", index_items, written.messages, clock);
    written.conversations = static_cast<std::int64_t>(index_items.size());
    return written;
}

}  // namespace velmora::messages_export::detail
