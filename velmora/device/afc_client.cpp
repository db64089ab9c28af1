/*
 * Speaks the phone's file protocol directly over one DeviceConnection: it packs each request into
 * bytes, sends it and decodes the single answer. The public methods take the state's mutex, build
 * a payload and hand it to State::call, which does the sending and receiving; data_of,
 * expect_success and stat_into then turn the answer into a result or a Failure. Once State::broken
 * holds a status, later calls fail with it without touching the link. Handles from open stay in a
 * set until close, and the destructor closes those left over.
 */
#include "velmora/device/afc_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "velmora/device/afc_status.h"
#include "velmora/device/device_plist.h"

namespace velmora::device::detail {
namespace {

using namespace std::chrono_literals;

// An array of exactly eight characters without a terminator, so sizeof gives the length both for
// sending and for comparing.
constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
// The 8 magic bytes and four 8-byte numbers: 8 + 4 * 8 = 40.
constexpr std::size_t kHeader = 40;
// A listing or a file's details is far smaller; a longer answer is refused unread.
constexpr std::uint64_t kMaxAnswer = 16u << 20;
// Phones answer at most this much of one read.
constexpr std::size_t kMaxRead = 4u << 20;
constexpr auto kSilence = 30s;

// Unscoped, so the values pass as plain 64-bit numbers to call and compare directly with the
// operation read from a header.
enum Operation : std::uint64_t {
    kStatus = 1, kData = 2, kReadDir = 3, kRemovePath = 8, kGetFileInfo = 0x0A, kFileOpen = 0x0D,
    kFileOpenResult = 0x0E, kFileRead = 0x0F, kFileClose = 0x14, kFileLock = 0x1B,
};

// Status codes for a broken link, as libimobiledevice numbers them.
constexpr int kHeaderInvalid = 2;
constexpr int kLinkLost = 30;
constexpr int kTruncated = 32;

// Lowest byte first whatever the host's byte order: 40 becomes 0x28 followed by seven zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    // Starts at the highest byte, the last on the wire. The cast to unsigned char matters: a byte
    // of 0x80 or more could otherwise sign-extend and overwrite the bits above it.
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

Failure bad_answer(const std::string& action, const std::string& what) {
    return Failure(FailureSource::file_service, FailureKind::protocol, "Could not " + action + " on the iPhone: it answered " + what);
}

// The whole text must be one decimal number that fits: "12x", " 12", an empty text and an
// overflowing value all give nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// "a\0b\0" into its strings.
std::vector<std::string> split_nul(const std::string& data) {
    // Empty pieces are kept, so "a\0\0b\0" gives "a", "" and "b"; a last piece without its NUL is
    // kept too, and empty data gives no pieces.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        parts.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return parts;
}

// `operation` tells which of the other fields was filled; the rest stay zero or empty.
struct Reply {
    std::uint64_t operation = 0;
    std::uint64_t status = 0;  // for a status answer
    std::string data;          // for a data answer not read into the caller's buffer
    std::size_t into_size = 0; // bytes placed in the caller's buffer
    std::uint64_t handle = 0;  // for a file-open answer
};

}  // namespace

// The methods here don't lock: the caller must already hold `mutex`, which is not recursive.
struct OwnAfcClient::State {
    explicit State(DeviceConnection l) : link(std::move(l)) {}
    DeviceConnection link;
    std::mutex mutex;  // one request at a time; guards everything here
    // Raised before each send, so the first request carries 1; the answer must carry the same
    // number.
    std::uint64_t packet_num = 0;
    std::optional<int> broken;  // the status that broke the link, for every later call
    std::set<std::uint64_t> open_handles;

    // Sends one request and reads its answer. A data answer goes to `into` when
    // given (at most `into_capacity` bytes), else to Reply::data. Throws for a lost,
    // silent or garbled link, which stays broken.
    Reply call(std::uint64_t operation, const std::string& payload, const std::string& action, char* into = nullptr,
               std::size_t into_capacity = 0) {
        if (broken) throw afc_failure(*broken, action);
        // The status to record if the link fails: nothing of an answer has arrived yet, so a
        // failure up to the header counts as a lost link.
        int on_failure = kLinkLost;
        try {
            std::string packet(kMagic, sizeof kMagic);
            // Both lengths count the header and are equal because a request goes out whole: a
            // read's 16-byte payload gives 56 twice.
            put_u64(packet, kHeader + payload.size());
            put_u64(packet, kHeader + payload.size());
            put_u64(packet, ++packet_num);
            put_u64(packet, operation);
            packet += payload;
            link.send(packet.data(), packet.size());

            char header[kHeader];
            link.receive_exact(header, kHeader, kSilence);
            on_failure = kTruncated;  // from here a closed link cut an answer short
            std::uint64_t entire = get_u64(header + 8), this_length = get_u64(header + 16);
            Reply r;
            r.operation = get_u64(header + 32);
            // The two length checks together guarantee entire >= 40, so the subtraction below
            // can't wrap around to a huge body size.
            if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || this_length < kHeader || entire < this_length ||
                get_u64(header + 24) != packet_num)
                return fail(kHeaderInvalid, action);
            std::uint64_t body = entire - kHeader;
            if (r.operation == kStatus || r.operation == kFileOpenResult) {
                if (body != 8) return fail(kHeaderInvalid, action);
                char value[8];
                link.receive_exact(value, 8, kSilence);
                (r.operation == kStatus ? r.status : r.handle) = get_u64(value);
                return r;
            }
            if (r.operation != kData) return fail(kHeaderInvalid, action);
            if (into) {
                // Checked before receiving, so the caller's buffer can't be overrun. The refused
                // body stays unread on the link, where the next call would take it for a header;
                // hence the link is marked broken first.
                if (body > into_capacity) {
                    broken = kHeaderInvalid;
                    throw bad_answer(action, "with more bytes than were asked for");
                }
                link.receive_exact(into, body, kSilence);
                r.into_size = body;
                return r;
            }
            // Refused before the resize, so a wild length never turns into an allocation.
            if (body > kMaxAnswer) return fail(kHeaderInvalid, action);
            r.data.resize(body);
            link.receive_exact(r.data.data(), body, kSilence);
            return r;
        } catch (const LinkError&) {
            broken = on_failure;
            throw afc_failure(on_failure, action);
        }
    }

    // Never returns; the Reply type only lets call write it as a return statement.
    [[noreturn]] Reply fail(int status, const std::string& action) {
        broken = status;
        throw afc_failure(status, action);
    }

    // The answer's data; a status answer fails with its code.
    std::string data_of(const Reply& r, const std::string& action) {
        // A status of 0 where data was due becomes 1, since a failure must not read "success". The
        // cap at 1000 comes before the narrowing to int, which could otherwise turn 4294967296
        // into 0.
        if (r.operation == kStatus) throw afc_failure(r.status ? static_cast<int>(std::min<std::uint64_t>(r.status, 1000)) : 1, action);
        return r.data;
    }

    void expect_success(const Reply& r, const std::string& action) {
        if (r.operation != kStatus) throw bad_answer(action, "something other than a status");
        if (r.status != 0) throw afc_failure(static_cast<int>(std::min<std::uint64_t>(r.status, 1000)), action);
    }

    // The details of `path`: the status when the phone refuses, a Failure when its
    // answer cannot be read.
    int stat_into(const std::string& path, FileStat& st) {
        const std::string action = "read a file's details";
        Reply r = call(kGetFileInfo, path + '\0', action);
        if (r.operation == kStatus) return r.status ? static_cast<int>(std::min<std::uint64_t>(r.status, 1000)) : 1;
        auto parts = split_nul(r.data);
        // Keys and values alternate. A last key without a value is ignored, unknown keys are
        // skipped, and a field the phone leaves out keeps its default.
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            const std::string& key = parts[i];
            const std::string& value = parts[i + 1];
            if (key == "st_ifmt") {
                st.st_ifmt = value;
            } else if (key == "st_size") {
                auto v = parse_int(value);
                // The answer has been read completely by now, so a bad value fails this request
                // only and `broken` stays unset.
                if (!v || *v < 0) throw bad_answer(action, "an unreadable size");
                st.st_size = *v;
            } else if (key == "st_mtime") {
                auto v = parse_int(value);
                if (!v) throw bad_answer(action, "an unreadable modification time");
                // 1500000000 becomes 1.5 seconds; the exact integer is kept beside it because a
                // double can't hold every nanosecond count.
                st.st_mtime = static_cast<double>(*v) / 1e9;  // nanoseconds on the wire
                st.st_mtime_ns = *v;
            } else if (key == "st_birthtime") {
                auto v = parse_int(value);
                if (!v) throw bad_answer(action, "an unreadable creation time");
                st.st_birthtime_ns = *v;
            }
        }
        return 0;
    }
};

OwnAfcClient::OwnAfcClient(DeviceConnection link) : state_(std::make_unique<State>(std::move(link))) {}

// Goes through call rather than close, which would take the held mutex again and change the set
// during the loop. Exceptions are swallowed because a destructor must not throw, and a broken link
// ends the loop early.
OwnAfcClient::~OwnAfcClient() {
    std::lock_guard lock(state_->mutex);
    for (std::uint64_t handle : state_->open_handles) {
        if (state_->broken) break;
        std::string payload;
        put_u64(payload, handle);
        try {
            state_->call(kFileClose, payload, "close a file");
        } catch (...) {
        }
    }
}

std::vector<std::string> OwnAfcClient::list(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    const std::string action = "list a folder";
    std::string data = state_->data_of(state_->call(kReadDir, path + '\0', action), action);
    // A NUL inside a name shows up as an empty name between two NULs.
    if (!data.empty() && data.back() != '\0') throw bad_answer(action, "a file name that is not a plain name");
    std::vector<std::string> names;
    for (std::string& name : split_nul(data)) {
        if (name == "." || name == "..") continue;
        if (!is_plain_name(name)) throw bad_answer(action, "a file name that is not a plain name");
        // Names are returned only if all pass: one refused name fails the whole listing.
        names.push_back(std::move(name));
    }
    return names;
}

FileStat OwnAfcClient::stat(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    FileStat st;
    if (int status = state_->stat_into(path, st)) throw afc_failure(status, "read a file's details");
    return st;
}

std::optional<FileStat> OwnAfcClient::entry_stat(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    FileStat st;
    int status = 0;
    try {
        status = state_->stat_into(path, st);
    } catch (const Failure& e) {
        // call sets `broken` before it throws, while an unreadable size or time leaves it unset;
        // that separates a dead link from one bad entry.
        if (e.kind() == FailureKind::link_lost || state_->broken) throw;
        return std::nullopt;  // details the phone garbled: this entry only
    }
    if (status == 0) return st;
    // A lost link or a lock fails the walk; one unreadable entry (gone since the
    // listing, say) does not.
    if (status == 10 || status == kLinkLost || status == kTruncated) throw afc_failure(status, "read a file's details");
    // Status 8, object not found, ends here, for example; the walk then lists the entry among the
    // files, without details.
    return std::nullopt;
}

std::uint64_t OwnAfcClient::open(const std::string& path, const std::string& mode) {
    static const std::pair<const char*, std::uint64_t> modes[] = {
        {"r", 1}, {"r+", 2}, {"w", 3}, {"w+", 4}, {"a", 5}, {"a+", 6},
    };
    // 0 marks an unknown mode, as no table value is 0; such a mode is refused before anything is
    // sent.
    std::uint64_t afc_mode = 0;
    for (const auto& [name, value] : modes)
        if (mode == name) afc_mode = value;
    if (!afc_mode) throw Failure(FailureSource::file_service, FailureKind::other, "Unknown file mode '" + mode + "'");
    std::lock_guard lock(state_->mutex);
    const std::string action = "open a file";
    std::string payload;
    put_u64(payload, afc_mode);
    payload += path;
    payload += '\0';
    Reply r = state_->call(kFileOpen, payload, action);
    // An error status throws here with its own code; a success status brings no handle and is
    // refused by the next check.
    if (r.operation == kStatus) state_->expect_success(r, action);
    if (r.operation != kFileOpenResult) throw bad_answer(action, "without a file handle");
    if (r.handle == 0) throw bad_answer(action, "without a file handle");
    state_->open_handles.insert(r.handle);
    return r.handle;
}

std::size_t OwnAfcClient::read(std::uint64_t handle, char* buffer, std::size_t length) {
    std::lock_guard lock(state_->mutex);
    const std::string action = "read a file";
    // May be less than the caller asked for, so a large read takes a loop: 10 MiB needs at least
    // three calls, of 4, 4 and 2 MiB.
    std::size_t request = std::min(length, kMaxRead);
    std::string payload;
    put_u64(payload, handle);
    put_u64(payload, request);
    Reply r = state_->call(kFileRead, payload, action, buffer, request);
    // expect_success throws for any non-zero status, so only a success without data counts as 0
    // bytes read.
    if (r.operation == kStatus) {
        state_->expect_success(r, action);
        return 0;
    }
    return r.into_size;
}

void OwnAfcClient::close(std::uint64_t handle) {
    std::lock_guard lock(state_->mutex);
    // Forgotten before the request, so a close that fails is not tried again by the destructor.
    state_->open_handles.erase(handle);
    std::string payload;
    put_u64(payload, handle);
    state_->expect_success(state_->call(kFileClose, payload, "close a file"), "close a file");
}

void OwnAfcClient::remove(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->expect_success(state_->call(kRemovePath, path + '\0', "remove a file"), "remove a file");
}

// Unlike the other calls, hands a refusal back as a number, so the caller can tell a busy lock
// from other outcomes without catching a Failure.
int OwnAfcClient::lock(std::uint64_t handle, AfcLock operation) {
    std::lock_guard lock(state_->mutex);
    std::string payload;
    put_u64(payload, handle);
    put_u64(payload, static_cast<std::uint64_t>(operation));
    Reply r = state_->call(kFileLock, payload, "lock a file");
    if (r.operation != kStatus) throw bad_answer("lock a file", "something other than a status");
    return static_cast<int>(std::min<std::uint64_t>(r.status, 1000));
}

}  // namespace velmora::device::detail
