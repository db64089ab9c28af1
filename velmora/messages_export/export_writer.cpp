// Writing side of the messages export: attachments, messages.csv, one page per
// conversation and the index page. Runs on the calling thread.
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "platform/device_backup/device_backup.h"
#include "velmora/messages_export/message_store.h"

namespace velmora::messages_export {

namespace fs = std::filesystem;
using detail::LocalClock;
using detail::MessageRow;
using detail::MessageStore;

namespace {

const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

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

// Zero-padded decimal without printf: this runs several times per message.
void pad(std::string& out, int value, int width) {
    char buf[12];
    int n = 0;
    bool negative = value < 0;
    unsigned v = negative ? 0u - unsigned(value) : unsigned(value);
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) out += '-';
    for (int i = n; i < width; ++i) out += '0';
    while (n) out += buf[--n];
}

// "%Y-%m-%d"
void append_date(std::string& out, const LocalTime& t) {
    pad(out, t.year, 4);
    out += '-';
    pad(out, t.month, 2);
    out += '-';
    pad(out, t.day, 2);
}
// "%Y-%m-%d %H:%M:%S"
void append_datetime(std::string& out, const LocalTime& t) {
    append_date(out, t);
    out += ' ';
    pad(out, t.hour, 2);
    out += ':';
    pad(out, t.minute, 2);
    out += ':';
    pad(out, t.second, 2);
}
// "%A, %B %d, %Y"
std::string day_text(const LocalTime& t) {
    std::string out = WEEKDAYS[t.weekday];
    out += ", ";
    out += MONTHS[t.month - 1];
    out += ' ';
    pad(out, t.day, 2);
    out += ", ";
    pad(out, t.year, 4);
    return out;
}
// "%I:%M %p"
void append_time12(std::string& out, const LocalTime& t) {
    int h = t.hour % 12;
    pad(out, h == 0 ? 12 : h, 2);
    out += ':';
    pad(out, t.minute, 2);
    out += t.hour < 12 ? " AM" : " PM";
}

std::string with_commas(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// Characters that need work: escaping or CR LF for HTML, quoting for CSV.
struct CharTable {
    bool html[256] = {};
    bool csv[256] = {};
    constexpr CharTable() {
        for (unsigned char c : {'&', '<', '>', '"', '\'', '\n'}) html[c] = true;
        for (unsigned char c : {',', '"', '\r', '\n'}) csv[c] = true;
    }
};
constexpr CharTable CHARS;

// Escapes and writes line breaks as CR LF in one pass.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!CHARS.html[static_cast<unsigned char>(text[i])]) continue;
        const char* rep = nullptr;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&#x27;"; break;
            default:
                if (i == 0 || text[i - 1] != '\r') rep = "\r\n";
                break;
        }
        if (!rep) continue;
        out.append(text, start, i - start);
        out += rep;
        start = i + 1;
    }
    out.append(text, start, std::string_view::npos);
}

void append_csv_field(std::string& out, std::string_view field) {
    bool quote = false;
    for (char c : field)
        if (CHARS.csv[static_cast<unsigned char>(c)]) {
            quote = true;
            break;
        }
    if (!quote) {
        out += field;
        return;
    }
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '"') continue;
        out.append(field, start, i + 1 - start);
        out += '"';
        start = i + 1;
    }
    out.append(field, start, std::string_view::npos);
    out += '"';
}

[[noreturn]] void throw_write_error(const fs::path& path, int err) {
    throw fs::filesystem_error("cannot write", path, std::error_code(err, std::generic_category()));
}

// A file written through one large buffer; close() reports any write fault.
class OutFile {
public:
    explicit OutFile(fs::path path) : path_(std::move(path)) {
        file_ = std::fopen(path_.string().c_str(), "wb");
        if (!file_) throw_write_error(path_, errno);
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    ~OutFile() {
        if (file_) std::fclose(file_);
    }
    void write(std::string_view data) {
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_) != data.size())
            throw_write_error(path_, errno);
    }
    void close() {
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fflush(f) != 0 || std::ferror(f)) {
            int err = errno;
            std::fclose(f);
            throw_write_error(path_, err);
        }
        if (std::fclose(f) != 0) throw_write_error(path_, errno);
    }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
};

void write_whole(const fs::path& path, std::string_view data) {
    OutFile f(path);
    f.write(data);
    f.close();
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A path component that names an entry inside its folder: never empty, "." or "..".
// The database's paths are outside input.
bool is_plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

struct PathParts {
    std::string name;    // last component
    std::string parent;  // immediate parent folder name, empty when none
};
// Both separators count, as on the phone's and the user's systems alike.
PathParts split_phone_path(std::string_view p) {
    PathParts parts;
    std::size_t last = p.find_last_of("/\\");
    if (last == std::string_view::npos) {
        parts.name = p;
        return parts;
    }
    parts.name = p.substr(last + 1);
    std::string_view dir = p.substr(0, last);
    std::size_t prev = dir.find_last_of("/\\");
    parts.parent = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
    return parts;
}

std::string backup_path_for(const std::string& filename) {
    if (filename.rfind("~/", 0) == 0) return filename.substr(2);
    static const std::string marker = "/Library/SMS/";
    std::size_t at = filename.find(marker);
    if (at != std::string::npos) return "Library/SMS/" + filename.substr(at + marker.size());
    return filename;
}

struct Extraction {
    std::unordered_map<std::string, std::string> extracted;  // database file name -> path relative to export
    std::map<std::string, std::int64_t> counts;
};

// Copies of stored files, made by two worker threads while the export goes on
// deciding targets: small attachments are bound by per-file system calls, which
// overlap well. A target always goes to the same worker, so two copies to one name
// land in the order they were decided. Failures are collected for the caller.
class CopyWorkers {
public:
    struct Job {
        fs::path source;
        fs::path target;
        std::string filename;  // database name, to take back from the result on failure
        std::string sub;
    };

    CopyWorkers() {
        for (auto& lane : lanes_) lane.thread = std::thread([&lane, this] { run(lane); });
    }
    ~CopyWorkers() { finish(); }

    void add(Job job) {
        Lane& lane = lanes_[std::hash<std::string>{}(job.target.native()) % lanes_.size()];
        {
            std::lock_guard lock(lane.mutex);
            lane.jobs.push_back(std::move(job));
        }
        lane.ready.notify_one();
    }

    // Waits for every copy; returns the jobs that failed.
    std::vector<Job> finish() {
        for (auto& lane : lanes_) {
            {
                std::lock_guard lock(lane.mutex);
                lane.closing = true;
            }
            lane.ready.notify_one();
            if (lane.thread.joinable()) lane.thread.join();
        }
        std::lock_guard lock(failed_mutex_);
        return std::move(failed_);
    }

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        bool closing = false;
        std::thread thread;
    };

    void run(Lane& lane) {
        while (true) {
            Job job;
            {
                std::unique_lock lock(lane.mutex);
                lane.ready.wait(lock, [&] { return !lane.jobs.empty() || lane.closing; });
                if (lane.jobs.empty()) return;
                job = std::move(lane.jobs.front());
                lane.jobs.pop_front();
            }
            std::error_code ec;
            fs::copy_file(job.source, job.target, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                std::lock_guard lock(failed_mutex_);
                failed_.push_back(std::move(job));
            }
        }
    }

    std::array<Lane, 2> lanes_;
    std::mutex failed_mutex_;
    std::vector<Job> failed_;
};

Extraction extract_attachments(device_backup::Backup& backup, const MessageStore& store, const fs::path& export_dir,
                               const std::string& layout) {
    Extraction result;
    const std::string media_name = layout == "bundled" ? "attachments" : "Message Media";
    const fs::path media = export_dir / media_name;
    fs::create_directories(media);
    std::error_code ec;
    std::set<std::string> made;  // folders already created in this export
    // Targets decided in this export whose copy may still be under way, with the
    // size they will have: the "taken by a non-empty file" test must see them.
    std::unordered_map<std::string, std::uintmax_t> claimed;
    std::optional<CopyWorkers> workers;
    if (!backup.encrypted()) workers.emplace();

    auto taken = [&](const fs::path& target) {
        auto it = claimed.find(target.native());
        if (it != claimed.end()) return it->second > 0;
        auto size = fs::file_size(target, ec);  // a missing file or a folder reads as "free"
        return !ec && size > 0;
    };

    for (std::int64_t mid : store.attachment_order) {
        for (const auto& att : store.attachments.at(mid)) {
            if (!att.filename || att.filename->empty() || result.extracted.count(*att.filename)) continue;
            std::string mapped = backup_path_for(*att.filename);
            device_backup::Entry entry;
            try {
                entry = backup.fetch("MediaDomain", mapped);
            } catch (const std::exception&) {
                continue;
            }
            try {
                PathParts parts = split_phone_path(mapped);
                if (!is_plain_component(parts.name)) continue;
                std::string sub;
                if (layout == "bundled") {
                    sub = parts.parent;
                } else if (layout == "by_contact") {
                    auto chat = store.msg_chat.find(mid);
                    auto conv = chat == store.msg_chat.end() ? store.conv_names.end()
                                                             : store.conv_names.find(chat->second);
                    sub = safe_filename(conv == store.conv_names.end() ? "Other" : conv->second);
                } else {
                    sub = _bucket_for(att.mime_type ? std::optional<std::string_view>(*att.mime_type) : std::nullopt);
                }
                if (!is_plain_component(sub)) sub.clear();
                fs::path folder = sub.empty() ? media : media / sub;
                std::string name = parts.name;
                fs::path target = folder / name;
                if (taken(target)) {
                    name = parts.parent + "_" + parts.name;
                    target = folder / name;
                }
                if (made.insert(folder.native()).second) fs::create_directories(folder);
                if (workers) {
                    fs::path source = backup.path_in_place(entry);  // throws when the stored file is missing
                    claimed[target.native()] = fs::file_size(source);
                    workers->add({source, target, *att.filename, sub});
                } else {
                    backup.extract_to(entry, target);
                }
                result.counts[sub] += 1;
                result.extracted[*att.filename] = sub.empty() ? media_name + "/" + name
                                                              : media_name + "/" + sub + "/" + name;
            } catch (const std::exception&) {
                // An attachment that cannot be written is shown as missing; the export goes on.
            }
        }
    }
    if (workers) {
        for (const auto& failed : workers->finish()) {
            result.extracted.erase(failed.filename);
            if (--result.counts[failed.sub] == 0) result.counts.erase(failed.sub);
        }
    }
    return result;
}

struct Names {
    const MessageStore& store;
    std::vector<std::optional<std::string>> senders;  // per handle index, filled on first use

    explicit Names(const MessageStore& s) : store(s), senders(s.handles.size()) {}

    const std::string& sender(const MessageRow& row) {
        static const std::string me = "Me";
        if (row.from_me) return me;
        auto& slot = senders[row.handle];
        if (!slot) {
            const auto& h = store.handles[row.handle];
            slot = display_name_for_handle(h ? std::optional<std::string_view>(*h) : std::nullopt, store.contacts);
        }
        return *slot;
    }
};

std::size_t attachment_count(const MessageStore& store, std::int64_t mid) {
    auto it = store.attachments.find(mid);
    return it == store.attachments.end() ? 0 : it->second.size();
}

void write_csv(const fs::path& path, const MessageStore& store, Names& names, LocalClock& clock) {
    OutFile out(path);
    std::string buf = "\xEF\xBB\xBF" "Conversation,Date,From,Service,Message,Attachments\r\n";
    buf.reserve(1 << 20);
    for (const auto& chat : store.chats) {
        auto rows = store.by_chat.find(chat.chat_id);
        if (rows == store.by_chat.end()) continue;
        const std::string& conv = store.conv_names.at(chat.chat_id);
        for (std::uint32_t index : rows->second) {
            const MessageRow& row = store.rows[index];
            append_csv_field(buf, conv);
            buf += ',';
            if (row.time) append_datetime(buf, clock(*row.time));
            buf += ',';
            append_csv_field(buf, names.sender(row));
            buf += ',';
            if (row.service) append_csv_field(buf, *store.services[row.service]);
            buf += ',';
            append_csv_field(buf, row.text);
            buf += ',';
            if (std::size_t n = attachment_count(store, row.mid)) buf += std::to_string(n);
            buf += "\r\n";
            if (buf.size() > (1 << 20) - 4096) {
                out.write(buf);
                buf.clear();
            }
        }
    }
    out.write(buf);
    out.close();
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

struct IndexItem {
    std::string conversation;
    std::size_t count = 0;
    std::optional<DateTime> last;
    std::string page;
};

void _write_conversation_html(const fs::path& page_path, const std::string& conversation,
                              const std::vector<std::uint32_t>& rows, const MessageStore& store,
                              const std::unordered_map<std::string, std::string>& extracted, Names& names,
                              LocalClock& clock, std::string& page) {
    std::vector<bool> sms_service(store.services.size(), false);
    for (std::size_t i = 1; i < store.services.size(); ++i) sms_service[i] = lower_ascii(*store.services[i]) == "sms";
    // Written through in 1 MB pieces, so a conversation of any length costs no more memory.
    OutFile file(page_path);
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
                    append_escaped(page, rel->second);
                    page += "'><img class='att' src='../";
                    append_escaped(page, rel->second);
                    page += "'></a>";
                } else {
                    page += "\r\n<div class='bubble'>&#128206; <a href='../";
                    append_escaped(page, rel->second);
                    page += "'>";
                    append_escaped(page, split_phone_path(rel->second).name);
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
    file.close();
}

void _write_index_html(const fs::path& page_path, const std::vector<IndexItem>& index_items,
                       std::int64_t total_msgs, LocalClock& clock) {
    std::string page = "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Messages Backup</title>\r\n<style>";
    page += page_css();
    page += "</style></head><body><div class='wrap'>\r\n<h1>&#128172; Messages Backup</h1>\r\n<p>";
    page += std::to_string(index_items.size());
    page += " conversations &middot; ";
    page += with_commas(total_msgs);
    page += " messages &middot; exported ";
    LocalTime now = to_local(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    page += MONTHS[now.month - 1];
    page += ' ';
    pad(page, now.day, 2);
    page += ", ";
    pad(page, now.year, 4);
    page += ' ';
    append_time12(page, now);
    page += "</p>";
    for (const auto& item : index_items) {
        page += "\r\n<a class='card' href='";
        append_escaped(page, item.page);
        page += "'><b>";
        append_escaped(page, item.conversation);
        page += "</b><br><small>";
        page += with_commas(static_cast<std::int64_t>(item.count));
        page += " messages &middot; last: ";
        if (item.last) append_date(page, clock(*item.last));
        page += "</small></a>";
    }
    page += "\r\n</div></body></html>";
    write_whole(page_path, page);
}

}  // namespace

nlohmann::ordered_json to_json(const ExportResult& r) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::object();
    for (const auto& [name, n] : r.media_folders) folders[name] = n;
    return {{"messages", r.messages}, {"conversations", r.conversations}, {"csv", r.csv},
            {"index", r.index},       {"media", r.media},                 {"media_folders", folders}};
}

ExportResult export_messages(const fs::path& backup_root, const fs::path& export_dir, const std::string& password,
                             const ProgressCallback& progress, bool split_attachments,
                             const std::optional<std::string>& media_layout) {
    auto report = [&](std::optional<double> pct, const std::string& message) {
        if (progress) progress(pct, message, ProgressStats{});
    };
    std::string layout = media_layout.value_or("");
    if (layout != "bundled" && layout != "by_contact" && layout != "by_type")
        layout = split_attachments ? "by_contact" : "bundled";

    fs::create_directories(export_dir);
    fs::create_directories(export_dir / "conversations");

    report(91.0, password.empty() ? "Opening backup..." : "Opening backup (decrypting)...");
    auto backup = device_backup::Backup::open(backup_root, password);
    MessageStore store;
    {
        device_backup::Entry sms = backup->fetch(SMS_DOMAIN, SMS_PATH);
        // An unencrypted backup's file is read in place (immutable, never written);
        // an encrypted one is decrypted into a private copy that goes with this scope.
        fs::path db_path = backup->path_in_place(sms);
        std::optional<detail::TempFile> copy;
        if (db_path.empty()) {
            copy.emplace(".db");
            backup->extract_to(sms, copy->path());
            db_path = copy->path();
        }

        report(93.0, "Reading contacts and conversations...");
        store.contacts = load_contacts(*backup);
        detail::query_store(db_path, store);
    }

    report(95.0, "Extracting attachments...");
    Extraction media = extract_attachments(*backup, store, export_dir, layout);

    report(97.0, "Writing HTML and CSV files...");
    Names names(store);
    LocalClock clock;
    ExportResult result;
    result.csv = (export_dir / "messages.csv").string();
    result.index = (export_dir / "index.html").string();
    write_csv(result.csv, store, names, clock);

    std::vector<IndexItem> index_items;
    std::set<std::string> used_names;
    std::int64_t total_msgs = 0;
    std::string page;
    for (const auto& chat : store.chats) {
        auto rows = store.by_chat.find(chat.chat_id);
        if (rows == store.by_chat.end() || rows->second.empty()) continue;
        total_msgs += static_cast<std::int64_t>(rows->second.size());
        const std::string& conv = store.conv_names.at(chat.chat_id);
        std::string base = safe_filename(conv), name = base;
        for (int i = 2; used_names.count(lower_ascii(name)); ++i) name = base + "_" + std::to_string(i);
        used_names.insert(lower_ascii(name));
        std::string page_rel = "conversations/" + name + ".html";
        index_items.push_back({conv, rows->second.size(), store.rows[rows->second.back()].time, page_rel});
        _write_conversation_html(export_dir / page_rel, conv, rows->second, store, media.extracted, names, clock, page);
    }
    _write_index_html(result.index, index_items, total_msgs, clock);

    for (const auto& [folder, n] : media.counts) result.media += n;
    result.media_folders = media.counts;
    if (result.media > 0) {
        std::string breakdown;
        for (const auto& [folder, n] : media.counts) {
            if (!breakdown.empty()) breakdown += ", ";
            breakdown += std::to_string(n) + " in " + (folder.empty() ? (layout == "bundled" ? "attachments" : "Message Media") : folder);
        }
        report(std::nullopt, "Message media saved: " + breakdown);
    }
    result.messages = total_msgs;
    result.conversations = static_cast<std::int64_t>(index_items.size());
    return result;
}

}  // namespace velmora::messages_export
