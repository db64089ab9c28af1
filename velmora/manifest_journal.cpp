/*
 * Encodes and decodes the journal's records, and flushes the journal file in the background.
 * Writing, Batch gathers changes as tagged, length-prefixed fields, and frame wraps them with a
 * length and hash; header_record frames the opening record the same way. Reading reverses this:
 * next_record checks the frame, Fields walks the payload, and read stops at the first record that
 * fails either step. Flusher is separate from the format: callers only bump a counter or queue a
 * file under its mutex, and one loop works until the counters meet and the queue is empty.
 */
#include "velmora/manifest_journal.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "velmora/content_hash.h"

namespace velmora::manifest::journal {

namespace {

constexpr std::string_view MAGIC = "VMJ1";
constexpr std::string_view HEADER_KIND = "velmora manifest journal";
constexpr std::size_t LENGTH_DIGITS = 16, HASH_DIGITS = 32, FIELD_DIGITS = 8;
// 4 + 16 + 32 = 52 bytes stand before each payload. Changing any of these widths makes existing
// journals unreadable.
constexpr std::size_t HEAD = MAGIC.size() + LENGTH_DIGITS + HASH_DIGITS;

// Writes the most significant digit first, padded with zeros: 26 in 8 digits gives "0000001a".
// Digits above `digits` are dropped, so the value must fit.
void put_hex(std::string& out, std::uint64_t value, std::size_t digits) {
    static const char* const hex = "0123456789abcdef";
    for (std::size_t i = digits; i-- > 0;) out += hex[(value >> (i * 4)) & 15];
}

// Accepts lower-case digits only, matching put_hex. No overflow check is needed while callers pass
// at most 16 digits, which fill 64 bits exactly.
bool get_hex(std::string_view text, std::uint64_t& value) {
    value = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    return true;
}

std::string hash_of(std::string_view bytes) {
    ContentHash hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex();
}

// The length goes first, so a value may hold any bytes, quotes and newlines included, without
// escaping.
void put_field(std::string& out, std::string_view value) {
    put_hex(out, value.size(), FIELD_DIGITS);
    out.append(value);
}

std::string frame(const std::string& payload) {
    std::string out;
    out.reserve(HEAD + payload.size());
    out.append(MAGIC);
    put_hex(out, payload.size(), LENGTH_DIGITS);
    out += hash_of(payload);
    out += payload;
    return out;
}

// Reads a payload's fields in order; any misfit makes it fail for good.
class Fields {
public:
    explicit Fields(std::string_view payload) : s_(payload) {}
    bool done() const { return ok_ && i_ == s_.size(); }
    bool ok() const { return ok_; }
    char tag() {
        if (!ok_ || i_ >= s_.size()) return fail(), '\0';
        return s_[i_++];
    }
    std::string field() {
        std::uint64_t n = 0;
        // `i_` never passes the end, so the subtraction cannot wrap. Once failed, each further
        // call returns an empty string, which lets callers read a run of fields and test ok()
        // once.
        if (!ok_ || s_.size() - i_ < FIELD_DIGITS || !get_hex(s_.substr(i_, FIELD_DIGITS), n)) return fail(), "";
        i_ += FIELD_DIGITS;
        if (s_.size() - i_ < n) return fail(), "";
        std::string out(s_.substr(i_, n));
        i_ += n;
        return out;
    }
    // An integer, or nothing for an empty field.
    std::optional<std::int64_t> optional_integer() {
        std::string text = field();
        if (text.empty()) return std::nullopt;
        return parse_integer(text);
    }
    std::int64_t integer() { return parse_integer(field()); }

private:
    std::int64_t parse_integer(const std::string& text) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must be the number: "12x" stops before the end and fails, as do an empty
        // field and a value outside 64 bits.
        if (text.empty() || ec != std::errc() || p != text.data() + text.size()) fail();
        return v;
    }
    void fail() { ok_ = false; }
    std::string_view s_;
    std::size_t i_ = 0;
    bool ok_ = true;
};

// The payload of the intact record at `at`, moving `at` past it; none when the record
// there is cut short or garbled.
std::optional<std::string_view> next_record(std::string_view text, std::size_t& at) {
    if (text.size() - at < HEAD || text.substr(at, MAGIC.size()) != MAGIC) return std::nullopt;
    std::uint64_t length = 0;
    if (!get_hex(text.substr(at + MAGIC.size(), LENGTH_DIGITS), length)) return std::nullopt;
    // Compares the length with what remains instead of adding it to `at`, so a garbled, huge
    // length cannot overflow the sum.
    if (text.size() - at - HEAD < length) return std::nullopt;
    std::string_view payload = text.substr(at + HEAD, length);
    if (hash_of(payload) != text.substr(at + MAGIC.size() + LENGTH_DIGITS, HASH_DIGITS)) return std::nullopt;
    at += HEAD + length;
    return payload;
}

// The changes of one batch; false when it does not decode whole.
bool read_batch(std::string_view payload, std::vector<Change>& out) {
    Fields f(payload);
    // Decoded into a local list first, so a batch that fails halfway adds nothing to `out`: its
    // changes are taken all together or not at all.
    std::vector<Change> batch;
    while (f.ok() && !f.done()) {
        char tag = f.tag();
        Change c;
        c.dev_path = f.field();
        if (tag == 'P' || tag == 'T' || tag == 'C') {
            ManifestEntry e;
            e.size = f.integer();
            e.dest = f.field();
            e.volume = f.field();
            e.when = f.field();
            e.xxh128 = f.field();
            if (tag != 'P') {
                e.phone.mtime_ns = f.optional_integer();
                e.phone.birthtime_ns = f.optional_integer();
            }
            if (tag == 'C') {
                // Another copy of the item put just before.
                if (batch.empty() || !batch.back().entry || batch.back().dev_path != c.dev_path) return false;
                if (f.ok()) batch.back().entry->copies.push_back(std::move(e));
                continue;
            }
            c.entry = std::move(e);
        } else if (tag != 'D') {
            return false;
        }
        if (f.ok()) batch.push_back(std::move(c));
    }
    if (!f.done()) return false;
    for (auto& c : batch) out.push_back(std::move(c));
    return true;
}

}  // namespace

// The prefix is what keeps a fingerprint from ever equalling NO_MANIFEST.
std::string fingerprint(std::string_view manifest_text) { return "xxh3-128:" + hash_of(manifest_text); }

std::string header_record(const Header& header) {
    std::string payload;
    put_field(payload, HEADER_KIND);
    put_field(payload, header.udid);
    put_field(payload, header.base);
    return frame(payload);
}

// 'P' for an entry without the phone's times, 'T' with them after its other fields;
// then one 'C' (fields as 'T') for each of the item's other copies.
void Batch::put(const std::string& dev_path, const ManifestEntry& e) {
    auto fields = [&](char tag, const ManifestEntry& c) {
        payload_ += tag;
        put_field(payload_, dev_path);
        put_field(payload_, std::to_string(c.size));
        put_field(payload_, c.dest);
        put_field(payload_, c.volume);
        put_field(payload_, c.when);
        put_field(payload_, c.xxh128);
        if (tag == 'P') return;
        // An unknown time is written as a zero-length field, so the field count stays fixed and a
        // real time of 0, written "0", stays distinct.
        put_field(payload_, c.phone.mtime_ns ? std::to_string(*c.phone.mtime_ns) : std::string());
        put_field(payload_, c.phone.birthtime_ns ? std::to_string(*c.phone.birthtime_ns) : std::string());
    };
    // The main entry must come first: read_batch hangs each 'C' on the put just before it and
    // rejects the batch if the paths differ.
    fields(e.phone.recorded() ? 'T' : 'P', e);
    for (const auto& other : e.copies) fields('C', other);
}

// For "/ab" this adds "D00000003/ab", 12 bytes; framed alone it makes a record of 52 + 12 = 64
// bytes.
void Batch::drop(const std::string& dev_path) {
    payload_ += 'D';
    put_field(payload_, dev_path);
}

std::string Batch::record() const { return frame(payload_); }

Contents read(std::string_view text) {
    Contents out;
    std::size_t at = 0;
    auto first = next_record(text, at);
    if (!first) return out;
    Fields f(*first);
    Header header;
    bool kind = f.field() == HEADER_KIND;
    header.udid = f.field();
    header.base = f.field();
    if (!kind || !f.done()) return out;
    out.header = std::move(header);
    // Set only once the header is accepted, so a journal with an unusable header reports 0 intact
    // bytes.
    out.intact_bytes = at;
    while (auto payload = next_record(text, at)) {
        if (!read_batch(*payload, out.changes)) break;
        // Moved on only after the batch decoded. A record whose hash matches but whose fields do
        // not decode is left outside the intact length, though `at` is already past it.
        out.intact_bytes = at;
    }
    return out;
}

Flusher::~Flusher() {
    if (thread_.valid()) thread_.wait();
}

void Flusher::appended(bool made_anew) {
    std::unique_lock lock(m_);
    ++wanted_;
    folder_wanted_ = folder_wanted_ || made_anew;
    start(lock);
}

void Flusher::remove_later(std::filesystem::path file) {
    std::unique_lock lock(m_);
    to_remove_.push_back(std::move(file));
    start(lock);
}

void Flusher::start(std::unique_lock<std::mutex>& lock) {
    if (running_) return;  // the loop sees the new work before it stops
    if (thread_.valid()) thread_.wait();  // the last loop has ended
    running_ = true;
    try {
        thread_ = std::async(std::launch::async, [this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: flushed here then.
        running_ = false;
        // run takes the mutex itself and std::mutex is not re-entrant. The caller's lock comes
        // back released, so callers must touch no shared field after start.
        lock.unlock();
        run();
    }
}

void Flusher::run() {
    std::unique_lock lock(m_);
    running_ = true;
    while (flushed_ < wanted_ || !to_remove_.empty()) {
        // Removals wait until no flush is owed, so a slow one does not hold up appends already
        // waiting for the disk.
        if (flushed_ == wanted_) {
            auto files = std::exchange(to_remove_, {});
            lock.unlock();
            std::error_code ec;
            for (const auto& f : files) std::filesystem::remove(f, ec);
            lock.lock();
            continue;
        }
        // Taken before the flush begins, since appends made during it may not be covered. With
        // `wanted_` at 3 here and 5 afterwards, `flushed_` becomes 3 and the loop flushes again
        // for the other two.
        const std::uint64_t target = wanted_;
        const bool folder = folder_wanted_;
        folder_wanted_ = false;
        lock.unlock();
        auto start = std::chrono::steady_clock::now();
        std::string why;
        try {
            platform::flush_to_disk(file_);
            if (folder) platform::flush_to_disk(file_.parent_path());
        } catch (const std::exception& e) {
            why = e.what();
        }
        auto took = std::chrono::steady_clock::now() - start;
        lock.lock();
        clock_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        // The first failure is kept until someone takes it; later ones do not replace it.
        if (!why.empty() && failure_.empty()) failure_ = why;
        // Advanced even when the flush failed; otherwise wait would block and the loop would retry
        // without end. The failure travels through `failure_` alone.
        flushed_ = target;
        done_.notify_all();
    }
    running_ = false;
}

std::string Flusher::wait() {
    std::unique_lock lock(m_);
    done_.wait(lock, [&] { return flushed_ == wanted_; });
    return std::exchange(failure_, {});
}

std::string Flusher::take_failure() {
    std::lock_guard lock(m_);
    return std::exchange(failure_, {});
}

}  // namespace velmora::manifest::journal
