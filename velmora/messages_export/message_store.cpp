// Reading side of the messages export: timestamps, attributed bodies, names,
// contacts and the queries over the messages database (the message table's
// columns first, so that an older phone's database is read as it always was).
#include "velmora/messages_export/message_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>
#include <unordered_set>

#include "platform/failure.h"
#include "platform/local_time.h"
#include "platform/stream.h"
#include "velmora/device_backup/device_backup.h"
#include "velmora/messages_export/names.h"

namespace velmora::messages_export {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Microseconds in one second. The code below counts Apple times in microseconds from 2001 until
// from_apple_us turns them into a DateTime.
constexpr std::int64_t US = 1'000'000;
// 2001-01-01 relative to 1970-01-01, and the representable range around it.
constexpr std::int64_t APPLE_EPOCH_UNIX = 978'307'200;
// The first instant of year 1 as microseconds from 2001, so the value is negative.
const std::int64_t MIN_US =
    (sys_seconds(sys_days(year(1) / January / 1)).time_since_epoch().count() - APPLE_EPOCH_UNIX) * US;
// The last microsecond of year 9999: the start of year 10000, less one.
const std::int64_t MAX_US =
    (sys_seconds(sys_days(year(10000) / January / 1)).time_since_epoch().count() - APPLE_EPOCH_UNIX) * US - 1;

// The range is tested before the epoch is added, so the sum cannot overflow and the result stays
// within years 1 to 9999. An input of 0 gives 2001-01-01 00:00:00 UTC.
std::optional<DateTime> from_apple_us(std::int64_t us) {
    if (us < MIN_US || us > MAX_US) return std::nullopt;
    return DateTime(microseconds(us + APPLE_EPOCH_UNIX * US));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Integer dates come in two units, told apart by size: above 10^12 the value is nanoseconds,
// otherwise whole seconds. Both 700000000 and 700000000000000000 give 2023-03-08 20:26:40 UTC.
// Null and 0 mean no date, and a negative value is read as seconds.
std::optional<DateTime> apple_time_to_datetime(std::optional<std::int64_t> value) {
    if (!value || *value == 0) return std::nullopt;
    std::int64_t v = *value;
    if (v > 1'000'000'000'000LL) {
        // Nanoseconds, to the microsecond, ties to even.
        std::int64_t us = v / 1000, rem = v % 1000;
        // The value is positive here, so the remainder is 0 to 999. A value ending in 1500 rounds
        // up to a count ending in 2, and one ending in 2500 stays at a count ending in 2.
        if (rem > 500 || (rem == 500 && (us & 1))) ++us;
        return from_apple_us(us);
    }
    // Tested in seconds first, because multiplying a very large negative value by US would
    // overflow. The bounds leave one second of slack, and from_apple_us makes the exact check.
    if (v < MIN_US / US - 1 || v > MAX_US / US + 1) return std::nullopt;
    return from_apple_us(v * US);
}

// The same rule for dates stored as floating point, with the same limit between seconds and
// nanoseconds. NaN and the infinities count as no date.
std::optional<DateTime> apple_time_to_datetime(std::optional<double> value) {
    if (!value || *value == 0 || !std::isfinite(*value)) return std::nullopt;
    double seconds = *value > 1e12 ? *value / 1e9 : *value;
    double us = std::nearbyint(seconds * 1e6);
    // Compared as doubles before the cast, since converting a double that does not fit into a
    // 64-bit integer is undefined. MAX_US is rounded when it becomes a double, so from_apple_us
    // still decides at the very edge.
    if (us < static_cast<double>(MIN_US) || us > static_cast<double>(MAX_US)) return std::nullopt;
    return from_apple_us(static_cast<std::int64_t>(us));
}

// Copies well-formed sequences unchanged and puts U+FFFD for the rest. The bytes 61 E2 82 62
// become "a", one U+FFFD and "b": E2 expects three bytes, 82 is accepted, and 62 breaks the
// sequence and is then read on its own. The result can be longer than the input, as one bad byte
// turns into three.
std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (Unicode's
        // well-formed table); a malformed prefix becomes one U+FFFD.
        std::size_t len = 0;
        // The narrowed bounds keep out overlong forms (after E0 and F0), surrogates (after ED) and
        // code points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        // For a stray continuation byte, C0, C1 or anything from F5 up, no branch matches and len
        // stays 0, which marks the byte as malformed.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        // Counts the bytes accepted so far, the lead byte included. It is at least 1, so the outer
        // loop moves forward even on a bad lead byte.
        std::size_t k = 1;
        if (len) {
            for (; k < len && i + k < n; ++k) {
                unsigned char b = p[i + k];
                unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
            }
        }
        if (len && k == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += k;
        }
    }
    return out;
}

// Takes the text out of the archived blob without parsing the archive: it finds the first
// "NSString", skips to the length and reads that many bytes. No blob, no marker or nothing after
// it gives nullopt; a blob that ends right after the length gives an empty string.
std::optional<std::string> decode_attributed_body(std::optional<std::string_view> blob) {
    if (!blob || blob->empty()) return std::nullopt;
    std::size_t at = blob->find("NSString");
    if (at == std::string_view::npos) return std::nullopt;
    // The marker's own 8 bytes and the 5 that follow it are skipped; the length starts there.
    std::size_t start = at + 13;
    if (start >= blob->size()) return std::nullopt;
    std::string_view rest = blob->substr(start);
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    std::size_t length = 0, text_at = 1;
    // A first byte of 0x81 means that the length is in the next two bytes, low byte first: 81 2C
    // 01 is 0x012C, or 300, and the text starts at offset 3. Any other first byte is itself the
    // length, and the text starts at offset 1.
    if (p[0] == 0x81) {
        if (rest.size() > 1) length = p[1];
        if (rest.size() > 2) length |= std::size_t(p[2]) << 8;
        text_at = 3;
    } else {
        length = p[0];
    }
    // This test comes first because substr throws when the start lies beyond the end. A length
    // that is too large needs no test, as substr cuts it at the end of the blob.
    if (text_at >= rest.size()) return std::string();
    return to_valid_utf8(rest.substr(text_at, length));
}

// Keeps the last ten digits, so that a number matches with or without its country code: "+1 (555)
// 010-1234" gives 5550101234. Shorter numbers keep all their digits, and a value without digits
// gives an empty string.
std::string normalize_phone(std::optional<std::string_view> value) {
    std::string digits;
    if (value)
        for (char c : *value)
            if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() >= 10) digits.erase(0, digits.size() - 10);
    return digits;
}

// The key has to be built as load_contacts builds it, folded and stripped for mail addresses and
// ten digits for phones, or lookups miss. A handle without a contact is returned as it came.
std::string display_name_for_handle(std::optional<std::string_view> handle_id, const Contacts& contacts) {
    if (!handle_id || handle_id->empty()) return "Unknown";
    std::string key = handle_id->find('@') != std::string_view::npos ? detail::fold_case(detail::strip(*handle_id))
                                                                       : normalize_phone(*handle_id);
    auto it = contacts.find(key);
    return it != contacts.end() ? it->second : std::string(*handle_id);
}

// Matches the type's prefix without regard to ASCII case, so "IMAGE/HEIC" goes to Photos. A null,
// empty or other type goes to Documents.
std::string bucket_for(std::optional<std::string_view> mime) {
    std::string m = ascii_lower(mime.value_or(std::string_view()));
    static const std::pair<std::string_view, const char*> MEDIA_BUCKETS[] = {
        {"image/", "Photos"}, {"video/", "Videos"}, {"audio/", "Audio"}};
    for (const auto& [prefix, folder] : MEDIA_BUCKETS)
        if (m.compare(0, prefix.size(), prefix) == 0) return folder;
    return "Documents";
}

namespace detail {

// Copies the text into memory the arena owns and returns a view of the copy, which lives as long
// as the arena's chunks. Short texts share a chunk; one longer than a quarter of a chunk gets its
// own block, so it wastes no large remainder. used_ counts the bytes taken in the last, shared
// chunk.
std::string_view TextArena::add(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > CHUNK / 4) {
        std::unique_ptr<char[]> big(new char[text.size()]);
        std::memcpy(big.get(), text.data(), text.size());
        char* at = big.get();
        // Keep filling the current chunk: the big one goes before it.
        if (chunks_.empty()) chunks_.push_back(std::move(big));
        else chunks_.insert(chunks_.end() - 1, std::move(big));
        return {at, text.size()};
    }
    // For the first short text this test has to succeed, even when a big block already stands
    // alone in chunks_, because the copy below goes into chunks_.back() and needs a shared chunk
    // there.
    if (used_ + text.size() > CHUNK) {
        // If the list of chunks grows, only the pointers move and the characters stay put, so
        // views handed out earlier remain valid.
        chunks_.emplace_back(new char[CHUNK]);
        used_ = 0;
    }
    char* at = chunks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
}

// Reads the local wall-clock fields as if they were UTC and subtracts the true time. One hour east
// of UTC, Unix time 0 shows as 01:00:00, so the result is 3600. If the platform cannot convert the
// time, the offset is 0 and the time shows as UTC.
std::int64_t local_offset_seconds(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::optional<std::tm> tm = platform::local_time(t);
    if (!tm) return 0;
    sys_days d = sys_days(year(tm->tm_year + 1900) / month(unsigned(tm->tm_mon + 1)) / day(unsigned(tm->tm_mday)));
    std::int64_t local = d.time_since_epoch().count() * 86400LL + tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
    return local - unix_seconds;
}

LocalTime local_fields(DateTime t, std::int64_t offset_seconds) {
    // Rounds down, not toward zero, so that times before 1970 fall in the right second and day:
    // one second before the epoch is 23:59:59 on 1969-12-31.
    auto secs = floor<seconds>(t) + seconds(offset_seconds);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd(days);
    hh_mm_ss hms(secs - days);
    return LocalTime{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                     int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()),
                     int(weekday(days).c_encoding())};
}

// Gives the local fields while asking the platform for an offset only once per quarter hour. The
// offset and the fields at the quarter's start are cached, and the minutes and seconds within the
// quarter are added. Unix time 1000 lies in quarter 1, 100 seconds in, so 1 minute and 40 seconds
// are added to the start.
LocalTime LocalClock::operator()(DateTime t) {
    std::int64_t unix_s = floor<seconds>(t).time_since_epoch().count();
    // Time-zone changes fall on quarter hours.
    std::int64_t key = unix_s >= 0 ? unix_s / 900 : (unix_s - 899) / 900;
    // Messages read in date order often share a quarter, so repeated calls skip the map lookup.
    // last_ is used without a test further down, so it has to change together with last_key_.
    if (key != last_key_) {
        auto [it, added] = quarters_.try_emplace(key);
        if (added) {
            Quarter& q = it->second;
            q.offset = local_offset_seconds(key * 900);
            q.aligned = q.offset % 900 == 0;
            q.start = local_fields(DateTime(seconds(key * 900)), q.offset);
        }
        last_key_ = key;
        last_ = &it->second;
    }
    // The shortcut holds only when the offset is a whole number of quarters. Then the local
    // quarter starts at minute 0, 15, 30 or 45 and second 0, and adding at most 14 minutes never
    // carries into the hour. Other offsets take the full calculation.
    if (!last_->aligned) return local_fields(t, last_->offset);
    LocalTime out = last_->start;
    std::int64_t within = unix_s - key * 900;
    out.minute += static_cast<int>(within / 60);
    out.second = static_cast<int>(within % 60);
    return out;
}

}  // namespace detail

// The uncached route, with one platform conversion per call; LocalClock suits long runs of times
// better.
LocalTime to_local(DateTime t) {
    std::int64_t unix_s = floor<seconds>(t).time_since_epoch().count();
    return detail::local_fields(t, detail::local_offset_seconds(unix_s));
}

namespace {

// Owns the connection. SQLite can hand back a handle even when opening fails, so the destructor
// also covers that case.
struct Db {
    sqlite3* db = nullptr;
    ~Db() {
        if (db) sqlite3_close(db);
    }
};
// Owns a prepared statement. Declare it after its Db, so that it is finalized first: sqlite3_close
// refuses to close a connection that still has open statements.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() {
        if (st) sqlite3_finalize(st);
    }
};

// The text comes from the connection's latest error, so call this straight after the failing call,
// before another one on the same connection replaces it.
[[noreturn]] void sql_fail(sqlite3* db, const std::string& what) {
    throw Failure(FailureSource::messages_db, FailureKind::protocol, what + ": " + (db ? sqlite3_errmsg(db) : "cannot open"));
}

void open_readonly(Db& db, const fs::path& path) {
    // The helper returns a URI, which SQLite recognises as one because of SQLITE_OPEN_URI;
    // READONLY keeps it from creating or changing the file.
    if (sqlite3_open_v2(device_backup::immutable_sqlite_uri(path).c_str(), &db.db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        sql_fail(db.db, "Cannot open " + path.filename().string());
}

void prepare(Db& db, Stmt& st, const char* sql) {
    // SQLite needs the statement's text only during this call, so a caller may pass the c_str() of
    // a temporary string.
    if (sqlite3_prepare_v2(db.db, sql, -1, &st.st, nullptr) != SQLITE_OK) sql_fail(db.db, "Query failed");
}

// Rows are addressed by column name, whatever order the statement gives.
int column(Stmt& st, const char* name) {
    // A linear search with exact case, matching the names given with AS in the queries. It is done
    // once per statement, before the rows are read.
    int n = sqlite3_column_count(st.st);
    for (int i = 0; i < n; ++i)
        if (std::strcmp(sqlite3_column_name(st.st, i), name) == 0) return i;
    throw Failure(FailureSource::messages_db, FailureKind::protocol, std::string("Query has no column ") + name);
}

// Keeps NULL apart from an empty text. The byte count is asked for after the text, because
// fetching the text may convert the value and change its size.
std::optional<std::string> text_or_absent(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

// Borrows SQLite's memory: the view ends with the next step, reset or finalize, or when the same
// column is converted to another type. NULL gives an empty view.
std::string_view view_of(sqlite3_stmt* st, int col) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return {t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
}

// Pure ASCII needs neither UTF-8 repair nor the removal of U+FFFC, so such a text can go straight
// into the arena without extra copies.
bool is_valid_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

// Maps normalized phone numbers and mail addresses to names. A missing or unreadable address book
// leaves the map empty or partly filled, and chats then show their handles; only a failure to
// write the temporary copy is thrown to the caller.
Contacts load_contacts(device_backup::Backup& backup) {
    Contacts contacts;
    device_backup::Entry entry;
    fs::path db_path;
    std::string bytes;
    try {
        entry = backup.fetch(ADDRESSBOOK_DOMAIN, ADDRESSBOOK_PATH);
        db_path = backup.path_in_place(entry);
        // An empty path means the database cannot be opened where it lies, so its bytes are read
        // and written to a temporary file below.
        if (db_path.empty()) bytes = backup.read(entry);
    } catch (const std::exception&) {
        return contacts;
    }
    // Declared outside the try block that opens the database, so the connection is closed before
    // the temporary file goes.
    std::optional<detail::TempFile> copy;
    if (db_path.empty()) {
        copy.emplace(".sqlitedb");
        db_path = copy->path();
        platform::Stream f = platform::open_stream(db_path, platform::StreamMode::write);
        bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
        // Saved before fclose, which could overwrite the error of the failed write.
        int err = platform::stream_error();
        // Closing flushes what is still buffered, so a full disk may show only here. release()
        // gives up ownership, so the stream is not closed a second time.
        if (f && std::fclose(f.release()) != 0) ok = false;
        if (!ok) throw fs::filesystem_error("cannot write temporary copy", db_path, os_error_code(err));
        bytes.clear();
        bytes.shrink_to_fit();
    }
    try {
        Db db;
        open_readonly(db, db_path);
        Stmt st;
        prepare(db, st,
                "SELECT p.First AS First, p.Last AS Last, p.Organization AS Organization, v.value AS value "
                "FROM ABPerson p JOIN ABMultiValue v ON v.record_id = p.ROWID WHERE v.value IS NOT NULL");
        int c_first = column(st, "First"), c_last = column(st, "Last"), c_org = column(st, "Organization"),
            c_value = column(st, "value");
        int rc;
        while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
            std::string name;
            // Joins first and last name with one space and adds none when either is missing; the
            // organization serves only when both are empty.
            for (int col : {c_first, c_last}) {
                std::string_view part = view_of(st.st, col);
                if (part.empty()) continue;
                if (!name.empty()) name += ' ';
                name += part;
            }
            if (name.empty()) name = view_of(st.st, c_org);
            if (name.empty()) continue;
            std::string_view value = view_of(st.st, c_value);
            std::string key = value.find('@') != std::string_view::npos
                                  ? detail::fold_case(detail::strip(to_valid_utf8(value)))
                                  : normalize_phone(value);
            // A value without digits or "@" has an empty key. If it were stored, every handle
            // without digits would find this contact's name.
            if (key.empty()) continue;
            // When two rows share a key, the later one wins.
            contacts.insert_or_assign(std::move(key), to_valid_utf8(name));
        }
    } catch (const std::exception&) {
        // A contacts database of another shape only costs the names.
    }
    return contacts;
}

namespace detail {

// The phone marks where an attachment sits in a message's text with U+FFFC; the
// export shows and lists the attachments themselves instead.
std::string without_placeholders(std::string text) {
    static constexpr std::string_view MARK = "\xEF\xBF\xBC";
    // Compacts the text in place from the first mark on: reading skips each three-byte mark, and
    // writing follows at `out`, which never passes `i`. For "a", mark, "b", the "b" moves from
    // index 4 to 1 and the length becomes 2. In valid UTF-8 the mark's bytes cannot match inside
    // another character.
    std::size_t at = text.find(MARK);
    if (at == std::string::npos) return text;
    std::size_t out = at;
    for (std::size_t i = at; i < text.size();) {
        if (text.compare(i, MARK.size(), MARK) == 0) {
            i += MARK.size();
            continue;
        }
        text[out++] = text[i++];
    }
    text.resize(out);
    return text;
}

namespace {

std::vector<std::string> table_columns(Db& db, const char* pragma) {
    Stmt st;
    prepare(db, st, pragma);
    int c_name = column(st, "name");
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) names.emplace_back(view_of(st.st, c_name));
    if (rc != SQLITE_DONE) sql_fail(db.db, "Reading the message table's columns failed");
    return names;
}

// The message query: the columns every database has, then those of the newer
// phones that this one has.
std::string message_query(const ExtraColumns& cols) {
    std::string sql =
        "SELECT j.chat_id AS chat_id, m.ROWID AS mid, m.text AS text, m.attributedBody AS attributedBody, "
        "m.date AS date, m.is_from_me AS is_from_me, m.service AS service, h.id AS handle";
    if (cols.associated)
        sql += ", m.associated_message_guid AS associated_message_guid, "
               "m.associated_message_type AS associated_message_type";
    if (cols.emoji) sql += ", m.associated_message_emoji AS associated_message_emoji";
    if (cols.thread) sql += ", m.thread_originator_guid AS thread_originator_guid";
    if (cols.edited) sql += ", m.date_edited AS date_edited";
    if (cols.retracted) sql += ", m.date_retracted AS date_retracted";
    // Only an edited message's summary is read.
    if (cols.summary)
        sql += ", CASE WHEN m.date_edited != 0 THEN m.message_summary_info END AS message_summary_info";
    if (cols.effect) sql += ", m.expressive_send_style_id AS expressive_send_style_id";
    if (cols.balloon) sql += ", m.balloon_bundle_id AS balloon_bundle_id";
    // The inner join leaves out messages that belong to no chat and returns a message once for
    // each chat it is in. The left join keeps messages without a handle. The order by date carries
    // over to store.rows, to each chat's list and to the pending reactions.
    sql += " FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
           "LEFT JOIN handle h ON h.ROWID = m.handle_id ORDER BY m.date";
    return sql;
}

// The newer phones' columns in the message query; -1 where the table has none.
struct ExtraIndexes {
    // is_null takes -1 as NULL, so is_set and short_text accept these indexes without a test of
    // their own.
    int assoc = -1, assoc_type = -1, emoji = -1, thread = -1, edited = -1, retracted = -1, summary = -1, effect = -1,
        balloon = -1;
};

ExtraIndexes extra_indexes(Stmt& st, const ExtraColumns& cols) {
    // column() throws on an unknown name, so it is asked only for columns that message_query
    // selected under the same flag. A new column has to be added in both places.
    auto at = [&](const char* name, bool present) { return present ? column(st, name) : -1; };
    ExtraIndexes x;
    x.assoc = at("associated_message_guid", cols.associated);
    x.assoc_type = at("associated_message_type", cols.associated);
    x.emoji = at("associated_message_emoji", cols.emoji);
    x.thread = at("thread_originator_guid", cols.thread);
    x.edited = at("date_edited", cols.edited);
    x.retracted = at("date_retracted", cols.retracted);
    x.summary = at("message_summary_info", cols.summary);
    x.effect = at("expressive_send_style_id", cols.effect);
    x.balloon = at("balloon_bundle_id", cols.balloon);
    return x;
}

// The sign is tested first, so SQLite is not asked about a column the query lacks.
bool is_null(sqlite3_stmt* s, int col) { return col < 0 || sqlite3_column_type(s, col) == SQLITE_NULL; }

// Borrows memory just as view_of does. It does not accept -1, so an optional column has to pass
// is_null first.
std::string_view blob_of(sqlite3_stmt* s, int col) {
    const void* blob = sqlite3_column_blob(s, col);
    return {static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(s, col))};
}

// A date in an optional column other than absent or 0.
bool is_set(sqlite3_stmt* s, int col) {
    if (is_null(s, col)) return false;
    // Read as a double, because a fraction such as 0.5 would turn into 0 as an integer and count
    // as unset.
    if (sqlite3_column_type(s, col) == SQLITE_FLOAT) return sqlite3_column_double(s, col) != 0;
    return sqlite3_column_int64(s, col) != 0;
}

// A short text from an optional column (bundle and effect names, GUIDs), valid UTF-8.
std::string short_text(sqlite3_stmt* s, int col) {
    if (is_null(s, col)) return {};
    std::string_view v = view_of(s, col);
    // A longer value is dropped whole and not cut, so no partial GUID or name gets through.
    return v.size() > 512 ? std::string() : to_valid_utf8(v);
}

// A reaction or a reply as read, before the message it names is known.
struct PendingReaction {
    // Reactions and replies wait here until all message rows have been read, because the target's
    // row id, and whether it is exported, can be settled only then.
    std::string target;  // GUID
    ReactionType type;
    Reaction reaction;
};
struct PendingReply {
    // The replying message's own row id, not the one it answers.
    std::int64_t mid;
    std::string target;  // GUID
};

// Takes sender, handle and row id from `row`, so the caller must have filled these in first. The
// emoji is worked out only for the emoji kind, from its own column when present and from the
// message's text; the attributed body is decoded only if that text is empty.
PendingReaction read_reaction(sqlite3_stmt* s, const ExtraIndexes& x, ReactionType type, const MessageRow& row,
                              int c_text, int c_body) {
    std::string named = short_text(s, x.assoc);
    AssociatedGuid target = parse_associated_guid(named);
    PendingReaction pending{std::string(target.guid), type, Reaction{}};
    Reaction& r = pending.reaction;
    r.kind = type.kind;
    r.from_me = row.from_me;
    r.handle = row.handle;
    r.part = target.part;
    r.mid = row.mid;
    if (type.kind == ReactionKind::emoji) {
        // "Reacted 😀 to ...", in the text or the attributed body.
        std::string text = is_null(s, c_text) ? std::string() : to_valid_utf8(view_of(s, c_text));
        if (text.empty() && !is_null(s, c_body)) text = decode_attributed_body(blob_of(s, c_body)).value_or("");
        r.emoji = reaction_emoji(is_null(s, x.emoji) ? std::nullopt : std::optional(view_of(s, x.emoji)), text);
    }
    return pending;
}

// What a message row carries besides its text: an edit, an unsending, an effect, an app's card.
MessageExtras read_extras(sqlite3_stmt* s, const ExtraIndexes& x, std::string_view text) {
    MessageExtras extra;
    extra.edited = is_set(s, x.edited);
    // An edited message with no text left also counts as unsent, even without a retraction date.
    extra.unsent = is_set(s, x.retracted) || (extra.edited && text.empty());
    // Earlier versions are looked up only for an edited message that still has text. If the
    // summary yields no history, the list stays empty.
    if (extra.edited && !extra.unsent && !is_null(s, x.summary))
        if (auto history = edit_history(blob_of(s, x.summary))) extra.earlier = earlier_versions(*history, text);
    extra.effect = short_text(s, x.effect);
    extra.balloon = short_text(s, x.balloon);
    return extra;
}

// Puts the reactions and replies on the messages they name by GUID (the guid
// column is unique: one index lookup each). A reaction or reply whose message is
// not in the export, or is a reaction itself, shows nowhere.
void link_by_guid(Db& db, MessageStore& store, std::vector<PendingReaction>& reactions,
                  const std::vector<PendingReply>& replies, const std::unordered_set<std::int64_t>& reaction_ids) {
    // Works in three stages: look up the row id of each wanted GUID, attach reactions and replies
    // to those messages, then drop the extras that ended up empty and flag the rows that have
    // some.
    std::unordered_map<std::string, std::int64_t> found;
    {
        // A set, so a message with many reactions is looked up once. The empty GUID, left by a
        // missing or overlong name, is taken out.
        std::unordered_set<std::string> wanted;
        for (const auto& r : reactions) wanted.insert(r.target);
        for (const auto& r : replies) wanted.insert(r.target);
        wanted.erase(std::string());
        Stmt st;
        prepare(db, st, "SELECT ROWID AS mid FROM message WHERE guid = ?1");
        int c_mid = column(st, "mid");
        for (const std::string& guid : wanted) {
            // A statement that has been stepped must be reset before it takes a new binding.
            sqlite3_reset(st.st);
            // SQLITE_STATIC makes SQLite keep the pointer without copying. The string belongs to
            // `wanted`, which is declared before the statement and so outlives it.
            sqlite3_bind_text(st.st, 1, guid.data(), static_cast<int>(guid.size()), SQLITE_STATIC);
            int rc = sqlite3_step(st.st);
            if (rc == SQLITE_ROW) found.emplace(guid, sqlite3_column_int64(st.st, c_mid));
            else if (rc != SQLITE_DONE) sql_fail(db.db, "Reading messages failed");
        }
    }
    // Turns a GUID into the row id of an exported message. msg_chat holds reactions too, so they
    // need a test of their own.
    auto exported = [&](const std::string& guid) -> std::optional<std::int64_t> {
        auto it = found.find(guid);
        if (it == found.end() || reaction_ids.contains(it->second) || !store.msg_chat.contains(it->second))
            return std::nullopt;
        return it->second;
    };

    std::unordered_set<std::int64_t> touched;
    // Applied in the order read, which is by date, so that a removal comes after the reaction it
    // takes back. extras[...] creates the entry if the message has none yet.
    for (auto& pending : reactions) {
        auto target = exported(pending.target);
        if (!target) continue;
        apply_reaction(store.extras[*target].reactions, std::move(pending.reaction), pending.type.removal);
        touched.insert(*target);
    }
    for (const auto& pending : replies) {
        auto target = exported(pending.target);
        // A message that names itself as its origin is not shown as a reply.
        if (!target || *target == pending.mid) continue;
        store.extras[pending.mid].reply_to = *target;
        touched.insert(pending.mid);
    }
    // Reactions all taken back leave nothing.
    for (std::int64_t mid : touched)
        if (!store.extras[mid].shows_anything()) store.extras.erase(mid);
    // Goes over all rows, because a message in two chats has two rows that share one entry in
    // store.extras.
    for (MessageRow& row : store.rows)
        if (!row.extras && touched.contains(row.mid) && store.extras.contains(row.mid)) row.extras = true;
}

}  // namespace

// Fills the store step by step: chats, messages, links between messages, members, attachments,
// names. The order matters, as later steps use msg_chat, by_chat and extras from earlier ones.
// store.contacts must be loaded beforehand if conversations are to get contact names. An error is
// thrown midway and leaves the store partly filled.
void query_store(const fs::path& db_path, MessageStore& store) {
    Db db;
    open_readonly(db, db_path);
    // A private read-only copy: no locking, reads through the memory map.
    sqlite3_exec(db.db, "PRAGMA cache_size=-32768;", nullptr, nullptr, nullptr);

    {
        Stmt st;
        // The inner join leaves out chats without messages, and the chats with the most linked
        // messages come first.
        prepare(db, st,
                "SELECT c.ROWID AS chat_id, c.chat_identifier AS chat_identifier, c.display_name AS display_name, "
                "COUNT(j.message_id) AS n FROM chat c JOIN chat_message_join j ON j.chat_id = c.ROWID "
                "GROUP BY c.ROWID ORDER BY n DESC");
        int c_id = column(st, "chat_id"), c_ident = column(st, "chat_identifier"),
            c_name = column(st, "display_name"), c_n = column(st, "n");
        int rc;
        while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
            ChatRow row;
            row.chat_id = sqlite3_column_int64(st.st, c_id);
            row.chat_identifier = text_or_absent(st.st, c_ident);
            row.display_name = text_or_absent(st.st, c_name);
            if (row.chat_identifier) row.chat_identifier = to_valid_utf8(*row.chat_identifier);
            if (row.display_name) row.display_name = to_valid_utf8(*row.display_name);
            row.n = sqlite3_column_int64(st.st, c_n);
            store.chats.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) sql_fail(db.db, "Reading conversations failed");
    }

    const ExtraColumns cols = extra_columns(table_columns(db, "PRAGMA table_info(message)"));
    // Maps a handle's raw text to its index in store.handles. The members step below uses the same
    // map, so a person gets one index in both places.
    std::unordered_map<std::string, std::uint32_t> handle_index;
    std::string handle_key;
    std::vector<PendingReaction> reactions;
    std::vector<PendingReply> replies;
    std::unordered_set<std::int64_t> reaction_ids;
    {
        Stmt st;
        prepare(db, st, message_query(cols).c_str());
        int c_chat = column(st, "chat_id"), c_mid = column(st, "mid"), c_text = column(st, "text"),
            c_body = column(st, "attributedBody"), c_date = column(st, "date"), c_me = column(st, "is_from_me"),
            c_service = column(st, "service"), c_handle = column(st, "handle");
        const ExtraIndexes x = extra_indexes(st, cols);
        int rc;
        while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
            sqlite3_stmt* s = st.st;
            MessageRow row;
            row.chat_id = sqlite3_column_int64(s, c_chat);
            row.mid = sqlite3_column_int64(s, c_mid);
            row.from_me = sqlite3_column_int64(s, c_me) != 0;
            if (sqlite3_column_type(s, c_handle) != SQLITE_NULL) {
                handle_key.assign(view_of(s, c_handle));
                auto [it, added] =
                    handle_index.try_emplace(handle_key, static_cast<std::uint32_t>(store.handles.size()));
                if (added) store.handles.emplace_back(to_valid_utf8(handle_key));
                row.handle = it->second;
            }

            // A reaction is no message of its own: it is kept for the message it names.
            if (!is_null(s, x.assoc_type)) {
                // For a type that is no reaction this gives nothing, and the row goes on as an
                // ordinary message.
                if (auto type = reaction_type(sqlite3_column_int64(s, x.assoc_type))) {
                    // A reaction's id enters msg_chat but neither rows nor by_chat, so it takes no
                    // place in the conversation.
                    store.msg_chat.try_emplace(row.mid, row.chat_id);
                    if (reaction_ids.insert(row.mid).second)  // not again for a second chat
                        reactions.push_back(read_reaction(s, x, *type, row, c_text, c_body));
                    continue;
                }
            }

            // The stored type picks the overload, as SQLite may hold either kind in one column.
            // NULL or any other type leaves the time unset.
            switch (sqlite3_column_type(s, c_date)) {
                case SQLITE_INTEGER:
                    row.time = apple_time_to_datetime(std::optional<std::int64_t>(sqlite3_column_int64(s, c_date)));
                    break;
                case SQLITE_FLOAT:
                    row.time = apple_time_to_datetime(std::optional<double>(sqlite3_column_double(s, c_date)));
                    break;
                default:
                    break;
            }

            // The text is resolved once here; the attributed body is not kept.
            std::string_view text = sqlite3_column_type(s, c_text) == SQLITE_NULL ? std::string_view()
                                                                                  : view_of(s, c_text);
            // An empty text is treated like NULL and falls through to the attributed body. The
            // arena copies the characters, since SQLite's view ends with the next step.
            if (!text.empty()) {
                row.text = is_valid_ascii(text) ? store.texts.add(text)
                                                : store.texts.add(without_placeholders(to_valid_utf8(text)));
            } else if (sqlite3_column_type(s, c_body) != SQLITE_NULL) {
                const void* blob = sqlite3_column_blob(s, c_body);
                auto decoded = decode_attributed_body(std::string_view(
                    static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(s, c_body))));
                if (decoded) row.text = store.texts.add(without_placeholders(std::move(*decoded)));
            }

            if (sqlite3_column_type(s, c_service) != SQLITE_NULL) {
                std::string_view service = view_of(s, c_service);
                // Starts at 1, so slot 0 must already exist in store.services: with an empty list,
                // the comparison with size() below would fail and the name would not be added.
                std::size_t i = 1;
                while (i < store.services.size() && *store.services[i] != service) ++i;
                if (i == store.services.size()) store.services.emplace_back(to_valid_utf8(service));
                row.service = static_cast<std::uint16_t>(std::min<std::size_t>(i, 0xFFFF));
            }

            if (cols.any()) {
                // A message linked to two chats is read once.
                if (!is_null(s, x.thread) && sqlite3_column_bytes(s, x.thread) > 0 && !store.msg_chat.contains(row.mid))
                    replies.push_back({row.mid, short_text(s, x.thread)});
                MessageExtras extra = read_extras(s, x, row.text);
                if (extra.shows_anything()) {
                    row.extras = true;
                    // For a message in two chats the first entry is kept, while both rows get the
                    // flag.
                    store.extras.try_emplace(row.mid, std::move(extra));
                }
            }

            // Taken before the push_back below, so it is the position this row is about to get.
            auto index = static_cast<std::uint32_t>(store.rows.size());
            store.by_chat[row.chat_id].push_back(index);
            // Has to come after the reply test above, which takes an id found in msg_chat as
            // already read.
            store.msg_chat.try_emplace(row.mid, row.chat_id);
            store.rows.push_back(row);
        }
        // The loop ends on an error as well as on the last row; only SQLITE_DONE means that every
        // row was read.
        if (rc != SQLITE_DONE) sql_fail(db.db, "Reading messages failed");
    }

    // Only now is msg_chat complete, so a target can be told from a message outside the export.
    if (!reactions.empty() || !replies.empty()) link_by_guid(db, store, reactions, replies, reaction_ids);

    // Chat members: a database without the table (none from a phone) has none, and
    // only chats that show get them.
    if (Stmt st; sqlite3_prepare_v2(db.db,
                                    "SELECT j.chat_id AS chat_id, h.id AS handle FROM chat_handle_join j "
                                    "JOIN handle h ON h.ROWID = j.handle_id WHERE h.id IS NOT NULL",
                                    -1, &st.st, nullptr) == SQLITE_OK) {
        int c_chat = column(st, "chat_id"), c_handle = column(st, "handle");
        int rc;
        while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
            std::int64_t chat = sqlite3_column_int64(st.st, c_chat);
            // by_chat has an entry only for chats with at least one message that is not a
            // reaction.
            if (!store.by_chat.contains(chat)) continue;
            handle_key.assign(view_of(st.st, c_handle));
            auto [it, added] = handle_index.try_emplace(handle_key, static_cast<std::uint32_t>(store.handles.size()));
            if (added) store.handles.emplace_back(to_valid_utf8(handle_key));
            std::vector<std::uint32_t>& members = store.members[chat];
            // Keeps the order of the rows and lists each member once.
            if (std::find(members.begin(), members.end(), it->second) == members.end()) members.push_back(it->second);
        }
        if (rc != SQLITE_DONE) sql_fail(db.db, "Reading conversation members failed");
    }

    {
        Stmt st;
        prepare(db, st,
                "SELECT j.message_id AS message_id, a.filename AS filename, a.mime_type AS mime_type "
                "FROM attachment a JOIN message_attachment_join j ON j.attachment_id = a.ROWID");
        int c_mid = column(st, "message_id"), c_file = column(st, "filename"), c_mime = column(st, "mime_type");
        int rc;
        while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
            std::int64_t mid = sqlite3_column_int64(st.st, c_mid);
            // Groups the attachments by message, and attachment_order records each message id
            // once, in the order first met.
            auto [it, added] = store.attachments.try_emplace(mid);
            if (added) store.attachment_order.push_back(mid);
            it->second.push_back({text_or_absent(st.st, c_file), text_or_absent(st.st, c_mime)});
        }
        if (rc != SQLITE_DONE) sql_fail(db.db, "Reading attachments failed");
    }

    // A reaction's attachment (a sticker) is extracted only when the reaction shows.
    if (!reaction_ids.empty()) {
        // Gathers the reactions still attached after linking. One that was taken back, or whose
        // target is not exported, is missing here.
        std::unordered_set<std::int64_t> shown;
        for (const auto& [mid, extra] : store.extras)
            for (const Reaction& r : extra.reactions) shown.insert(r.mid);
        // Removes the id from the order and its files from the map in the same pass, so the two
        // keep holding the same messages. Ordinary messages are left alone.
        std::erase_if(store.attachment_order, [&](std::int64_t mid) {
            if (!reaction_ids.contains(mid) || shown.contains(mid)) return false;
            store.attachments.erase(mid);
            return true;
        });
    }

    // A chat's own non-empty name comes first, then the contact for its identifier, then the
    // identifier itself, and "Unknown" when that is null or empty.
    for (const ChatRow& chat : store.chats) {
        store.conv_names[chat.chat_id] =
            chat.display_name && !chat.display_name->empty()
                ? *chat.display_name
                : display_name_for_handle(chat.chat_identifier ? std::optional<std::string_view>(*chat.chat_identifier)
                                                               : std::nullopt,
                                          store.contacts);
    }
}

}  // namespace detail

}  // namespace velmora::messages_export
