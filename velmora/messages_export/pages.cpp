// One HTML page per conversation and the index page, each written whole under a
// temporary name and then renamed over the earlier one.
#include <chrono>

#include "platform/files.h"
#include "velmora/format.h"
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

void write_conversation_page(const fs::path& page_path, const std::string& conversation,
                             const std::vector<std::uint32_t>& rows, const MessageStore& store,
                             const std::vector<bool>& sms_service,
                             const std::unordered_map<std::string, std::string>& extracted, Names& names,
                             LocalClock& clock, std::string& page) {
    // Written through in 1 MB pieces, so a conversation of any length costs no more memory.
    platform::StagedFile file(page_path);
    page.clear();
    page += "<!DOCTYPE html><html><head><meta charset='utf-8'><title>";
    append_escaped(page, conversation);
    page += "</title>\r\n<style>";
    page += page_css();
    page += "</style></head><body><div class='wrap'>\r\n"
            "<p><a href='../index.html'>&larr; All conversations</a></p>\r\n<h1>";
    append_escaped(page, conversation);
    page += "</h1>";
    // The day of the previous message: -1 none yet, 0 unknown date, else y*10000+m*100+d.
    long previous_day = -1;
    for (std::uint32_t index : rows) {
        const MessageRow& row = store.rows[index];
        std::optional<LocalTime> local;
        if (row.time) local = clock(*row.time);
        long day = local ? long(local->year) * 10000 + local->month * 100 + local->day : 0;
        if (day != previous_day) {
            page += "\r\n<div class='day'>";
            page += local ? day_text(*local) : std::string("Unknown date");
            page += "</div>";
            previous_day = day;
        }
        page += row.from_me ? "\r\n<div class='row me " : "\r\n<div class='row them ";
        page += sms_service[row.service] ? "sms'>" : "imessage'>";
        if (auto atts = store.attachments.find(row.mid); atts != store.attachments.end()) {
            for (const auto& att : atts->second) {
                auto rel = att.filename ? extracted.find(*att.filename) : extracted.end();
                if (rel == extracted.end()) {
                    page += "\r\n<div class='bubble'>&#128206; [attachment not in backup]</div>";
                } else if (att.mime_type && att.mime_type->rfind("image/", 0) == 0) {
                    page += "\r\n<a href='../";
                    append_link(page, rel->second);
                    page += "'><img class='att' src='../";
                    append_link(page, rel->second);
                    page += "'></a>";
                } else {
                    page += "\r\n<div class='bubble'>&#128206; <a href='../";
                    append_link(page, rel->second);
                    page += "'>";
                    append_escaped(page, last_component(rel->second));
                    page += "</a></div>";
                }
            }
        }
        if (!row.text.empty()) {
            page += "\r\n<div class='bubble'>";
            append_escaped(page, row.text);
            page += "</div>";
        }
        page += "\r\n<div class='meta'>";
        append_escaped(page, names.sender(row));
        page += " &middot; ";
        if (local) append_time12(page, *local);
        page += "</div></div>";
        if (page.size() > (1 << 20)) {
            file.write(page);
            page.clear();
        }
    }
    page += "\r\n</div></body></html>";
    file.write(page);
    file.commit();
}

void write_index_page(const fs::path& page_path, const std::vector<IndexItem>& index_items, std::int64_t total_msgs,
                      LocalClock& clock) {
    std::string page = "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Messages Backup</title>\r\n<style>";
    page += page_css();
    page += "</style></head><body><div class='wrap'>\r\n<h1>&#128172; Messages Backup</h1>\r\n<p>";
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
    page += "</p>";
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
    page += "\r\n</div></body></html>";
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
    FoldedNames used;
    PagesWritten written;
    std::string page;
    for (const auto& chat : store.chats) {
        auto rows = store.by_chat.find(chat.chat_id);
        if (rows == store.by_chat.end() || rows->second.empty()) continue;
        written.messages += static_cast<std::int64_t>(rows->second.size());
        const std::string& conv = store.conv_names.at(chat.chat_id);
        std::string name = page_name(folder, conv, used);
        index_items.push_back({conv, rows->second.size(), store.rows[rows->second.back()].time, "conversations/" + name});
        write_conversation_page(folder / name, conv, rows->second, store, sms_service, media.extracted, names, clock,
                                page);
    }
    write_index_page(export_dir / "index.html", index_items, written.messages, clock);
    written.conversations = static_cast<std::int64_t>(index_items.size());
    return written;
}

}  // namespace velmora::messages_export::detail
