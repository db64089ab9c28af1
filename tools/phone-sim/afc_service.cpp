// The AFC file service: 40-byte header ("CFA6LPAA", then little-endian u64
// entire_length, this_length, packet_num, operation) and a payload. The phone's
// file system is "/" holding "DCIM", which is the scenario's host folder.
// One thread per connection; the phone's state is read under its mutex.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "tools/phone-sim/services.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {
namespace {

// Eight characters without a terminating NUL, so it is only compared and copied by length.
constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr std::uint64_t kMaxRead = 4 * 1024 * 1024;  // devices clamp a read to this
// Caps the length a client may announce, and with it the memory that run sets aside for a payload.
constexpr std::uint64_t kMaxRequest = 64 * 1024 * 1024;

// Request and reply numbers share one space. kStatus, kData, kFileOpenResult and kFileTellResult
// are only sent; the others are requests that dispatch answers.
enum Op : std::uint64_t {
    kStatus = 1, kData = 2, kReadDir = 3, kRemovePath = 8, kGetFileInfo = 0x0A, kGetDevInfo = 0x0B,
    kFileOpen = 0x0D, kFileOpenResult = 0x0E, kFileRead = 0x0F, kFileSeek = 0x11, kFileTell = 0x12,
    kFileTellResult = 0x13, kFileClose = 0x14, kFileLock = 0x1B,
};

// Status codes as libimobiledevice's afc_error_t names them.
enum Status : std::uint64_t {
    kSuccess = 0, kReadError = 4, kUnknownPacketType = 6, kInvalidArg = 7, kObjectNotFound = 8,
    kObjectIsDir = 9, kPermDenied = 10, kOpNotSupported = 15, kOpWouldBlock = 19, kIoError = 20, kDirNotEmpty = 33,
};

// The empty file that backup clients lock while they sync, as on a phone. It is
// not listed in "/" (clients open it by name) and lives only in memory.
constexpr const char* kSyncLockFile = "com.apple.itunes.lock_sync";
constexpr std::uint64_t kLockUnlock = 8;  // AFC_LOCK_UN without the non-blocking bit

// Read from and written to the socket as raw memory, so the order and size of the fields are the
// wire format, and the host must be little-endian.
struct Header {
    char magic[8];
    std::uint64_t entire_length, this_length, packet_num, operation;
};
// Padding or a changed field would shift everything that follows on the wire.
static_assert(sizeof(Header) == 40);

// Copying or erasing an OpenFile does not close fd; file_close and the connection's destructor do.
// The position is kept here and not in the descriptor, because sendfile is handed pos and moves
// it.
struct OpenFile {
    int fd;  // -1 for the sync lock file
    std::string device_path;
    off_t pos = 0;
};

// Callers pass errno straight after the failed call, before another call can change it.
std::uint64_t errno_status(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: case ELOOP: return kObjectNotFound;
    case EACCES: case EPERM: return kPermDenied;
    case EISDIR: return kObjectIsDir;
    case ENOTEMPTY: case EEXIST: return kDirNotEmpty;
    default: return kIoError;
    }
}

// A device path resolved to the host. `root` is the phone's "/".
struct Target {
    // At most one of root, sync_lock and a non-empty host is set. With none of them the path is
    // valid but names nothing on the phone.
    bool root = false;
    bool sync_lock = false;
    std::string device_path;           // normalised, for fault lists
    std::filesystem::path host;        // empty when outside "/DCIM" (not found)
};

// Serves one client: run reads a request whole, dispatch picks the method, and that method sends
// the reply. Handles, payload and packet number belong to this connection's thread alone; lock
// state and the sync lock's holder live in the shared Phone and are touched under its mutex. The
// connection ends by an exception, and the destructor then gives back what the client left open.
class AfcConnection {
public:
    AfcConnection(Simulator& sim, Phone& phone, int fd) : sim_(sim), phone_(phone), fd_(fd) {}
    // The sync lock must be let go here too: the phone stores the holder as a pointer to this
    // object, which would otherwise dangle and keep other connections out. The socket fd_ is not
    // closed here.
    ~AfcConnection() {
        for (auto& [handle, file] : files_)
            if (file.fd >= 0) ::close(file.fd);
        release_sync_lock();
    }

    void run() {
        for (;;) {
            Header h;
            recv_exact(fd_, &h, sizeof h);
            // The lower bound matters as much as the upper: a length under 40 would wrap around in
            // the unsigned subtraction below and ask for a huge payload.
            if (std::memcmp(h.magic, kMagic, 8) != 0 || h.entire_length < sizeof h || h.entire_length > kMaxRequest)
                throw ConnectionClosed("bad AFC header");
            payload_.resize(h.entire_length - sizeof h);
            if (!payload_.empty()) recv_exact(fd_, payload_.data(), payload_.size());
            // Echoed in the reply's header, so the client can match it to its request.
            packet_num_ = h.packet_num;
            if (phone_.setup.latency_ms > 0)
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phone_.setup.latency_ms));
            // Checked only after the payload has been read, so a refused request leaves the stream
            // at the next header.
            if (answer_locked()) {
                status(kPermDenied);
                continue;
            }
            dispatch(h.operation);
        }
    }

private:
    // A locked phone answers every file-service call with "permission denied".
    bool answer_locked() {
        // The counter is shared by the phone's connections. With locked_calls_left at 2, two calls
        // are refused, and from the third on phone_.locked decides.
        std::lock_guard lock(phone_.mutex);
        if (phone_.locked_calls_left > 0) {
            --phone_.locked_calls_left;
            return true;
        }
        return phone_.locked;
    }

    void dispatch(std::uint64_t op) {
        switch (op) {
        case kReadDir: return read_dir();
        case kGetFileInfo: return file_info();
        case kGetDevInfo: return device_info();
        case kFileOpen: return file_open();
        case kFileRead: return file_read();
        case kFileSeek: return file_seek();
        case kFileTell: return file_tell();
        case kFileClose: return file_close();
        case kFileLock: return file_lock();
        case kRemovePath: return remove_path();
        // An operation without a case still gets a status reply, and the connection goes on.
        default: return status(op <= 0x28 ? kOpNotSupported : kUnknownPacketType);
        }
    }

    // --- replies: each in one write, so a single recv() finds the header whole ---
    void send_header_and(std::uint64_t op, std::uint64_t this_len, const void* body, std::size_t size) {
        Header h;
        std::memcpy(h.magic, kMagic, 8);
        // entire_length covers header and body, while this_length covers only the part the client
        // reads first. A status has 48 and 48; 5 bytes of data have 45 and 40.
        h.entire_length = sizeof h + size;
        h.this_length = this_len;
        h.packet_num = packet_num_;
        h.operation = op;
        send_two(fd_, &h, sizeof h, body, size);
    }
    void status(std::uint64_t code) { send_header_and(kStatus, sizeof(Header) + 8, &code, 8); }
    void value(std::uint64_t op, std::uint64_t v) { send_header_and(op, sizeof(Header) + 8, &v, 8); }
    // Data goes after a header-only first part: libimobiledevice then reads it in a loop.
    void data(const std::string& bytes) { send_header_and(kData, sizeof(Header), bytes.data(), bytes.size()); }

    // --- request payload ---
    std::uint64_t u64_at(std::size_t offset) const {
        std::uint64_t v = 0;
        // A payload too short for the field gives 0, which callers end up refusing where it
        // matters: handles start at 1 and 0 is no open mode. memcpy also copes with an unaligned
        // offset.
        if (payload_.size() >= offset + 8) std::memcpy(&v, payload_.data() + offset, 8);
        return v;
    }
    std::string path_at(std::size_t offset) const {
        if (payload_.size() <= offset) return "";
        const char* start = payload_.data() + offset;
        // strnlen stops at the payload's end when the client left out the closing NUL.
        return std::string(start, strnlen(start, payload_.size() - offset));
    }

    std::optional<Target> resolve(const std::string& raw) const {
        // Works on the text alone and does not touch the disk; whether the file exists and lies
        // inside the folder is for target_or_error to find out.
        auto parts = split_device_path(raw);
        if (!parts) return std::nullopt;
        Target t;
        t.device_path = join_device_path(*parts);
        if (parts->empty()) {
            t.root = true;
        } else if (parts->size() == 1 && (*parts)[0] == kSyncLockFile) {
            t.sync_lock = true;
        } else if ((*parts)[0] == "DCIM") {
            t.host = phone_.setup.dcim;
            // Starts at 1 because "DCIM" stands for the host folder itself: "/DCIM/100APPLE/A.JPG"
            // becomes the folder plus "100APPLE/A.JPG".
            for (std::size_t i = 1; i < parts->size(); ++i) t.host /= (*parts)[i];
        }
        return t;
    }

    // True when `path` (its final link followed or not) lies in the served folder,
    // so a symbolic link in the folder cannot lead a client elsewhere.
    bool confined(const std::filesystem::path& path, bool follow_last) const {
        // Without following the last link, the parent is checked instead, so a link pointing
        // elsewhere can still be described or removed as a link. The served folder is checked as
        // itself, since its parent lies outside.
        std::filesystem::path probe = follow_last || path == phone_.setup.dcim ? path : path.parent_path();
        char real[PATH_MAX];
        // realpath also fails for a path that does not exist, which callers then report as not
        // found.
        if (!::realpath(probe.c_str(), real)) return false;
        std::string r = real, root = phone_.setup.dcim.string();
        // The character after the prefix must be a slash, or "/srv/photos2" would pass for
        // "/srv/photos". The comparison is textual, so setup.dcim must itself be absolute, free of
        // links and without a trailing slash.
        return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
    }

    // Resolves the request's path, answering the error itself when there is one.
    std::optional<Target> target_or_error(const std::string& raw, bool follow_last) {
        // An empty result means a status has already gone out. The caller must simply return, or
        // the client would get two replies to one request.
        auto t = resolve(raw);
        if (!t) {
            status(kInvalidArg);
            return std::nullopt;
        }
        if (!t->root && !t->sync_lock && (t->host.empty() || !confined(t->host, follow_last))) {
            status(kObjectNotFound);
            return std::nullopt;
        }
        return t;
    }

    void read_dir() {
        auto t = target_or_error(path_at(0), true);
        if (!t) return;
        std::vector<std::string> names;
        if (t->root) {
            names = {"DCIM"};
        } else {
            // The sync lock file has an empty host path, so opendir fails and it is answered as
            // not found; a regular file ends the same way through ENOTDIR.
            DIR* dir = ::opendir(t->host.c_str());
            if (!dir) return status(errno_status(errno));
            while (dirent* e = ::readdir(dir)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(dir);
            // readdir's order depends on the host's file system; sorting makes listings
            // repeatable.
            std::sort(names.begin(), names.end());
        }
        // The length is given because the literal contains NULs: it holds the entries "." and
        // "..", each closed by one.
        std::string out(".\0..\0", 5);
        for (const auto& n : names) {
            out += n;
            out += '\0';
        }
        data(out);
    }

    // The file's creation time as a phone gives it: the host file's birth time where
    // its file system keeps one, else its modification time.
    static std::uint64_t birth_ns(const std::string& host, std::uint64_t fallback) {
        struct statx sx {};
        // The root and the sync lock file have no host path and take the fallback. The mask is
        // tested as well, because statx can succeed without supplying a birth time.
        if (host.empty() || ::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
            !(sx.stx_mask & STATX_BTIME))
            return fallback;
        return static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec;
    }

    void file_info() {
        // The last link is not followed, so a symbolic link is reported as S_IFLNK, matching the
        // lstat below.
        auto t = target_or_error(path_at(0), false);
        if (!t) return;
        if (phone_.setup.fail_stat.count(t->device_path)) return status(kIoError);
        struct stat st {};
        if (t->sync_lock) {
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
        } else if (t->root) {
            // "/" has no folder of its own on the host, so it borrows the numbers of the one
            // behind "DCIM".
            if (::stat(phone_.setup.dcim.c_str(), &st) != 0) return status(errno_status(errno));
        } else if (::lstat(t->host.c_str(), &st) != 0) {
            return status(errno_status(errno));
        }
        const char* ifmt = S_ISDIR(st.st_mode) ? "S_IFDIR" : S_ISLNK(st.st_mode) ? "S_IFLNK" : "S_IFREG";
        std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
        std::string out;
        auto add = [&](const char* key, const std::string& value) {
            out += key;
            out += '\0';
            out += value;
            out += '\0';
        };
        // Directories report a fixed 96, whatever size the host's file system gives them.
        add("st_size", std::to_string(S_ISDIR(st.st_mode) ? 96 : st.st_size));
        add("st_blocks", std::to_string(st.st_blocks));
        add("st_nlink", std::to_string(st.st_nlink));
        add("st_ifmt", ifmt);
        // Leaves the key out entirely instead of sending a zero. The birth time is still sent, and
        // may then carry the modification time as its fallback.
        if (!phone_.setup.no_mtime_all && !phone_.setup.no_mtime.count(t->device_path)) add("st_mtime", std::to_string(ns));
        add("st_birthtime", std::to_string(birth_ns(t->host, ns)));
        data(out);
    }

    void device_info() {
        std::uint64_t total = 128ULL << 30;
        std::uint64_t free_bytes = phone_.setup.afc_free_bytes.value_or(32ULL << 30);
        std::string out;
        for (auto [k, v] : {std::pair<const char*, std::string>{"Model", phone_.setup.model},
                            {"FSTotalBytes", std::to_string(total)},
                            {"FSFreeBytes", std::to_string(free_bytes)},
                            {"FSBlockSize", "4096"}}) {
            out += k;
            out += '\0';
            out += v;
            out += '\0';
        }
        data(out);
    }

    void file_open() {
        // The payload is an 8-byte mode followed by the path.
        std::uint64_t mode = u64_at(0);
        auto t = target_or_error(path_at(8), true);
        if (!t) return;
        if (t->sync_lock) {
            // Writing modes are accepted here, unlike for real files, because nothing on the host
            // is opened.
            if (mode < 1 || mode > 6) return status(kInvalidArg);
            std::uint64_t handle = next_handle_++;
            files_[handle] = OpenFile{-1, t->device_path, 0};
            // Counts this connection's handles on the lock file, so that file_close knows when the
            // last one goes.
            ++sync_lock_handles_;
            return value(kFileOpenResult, handle);
        }
        // The served folder is read-only to clients: reading modes only.
        if (mode != 1 && mode != 2) return status(mode >= 3 && mode <= 6 ? kOpNotSupported : kInvalidArg);
        if (t->root) return status(kObjectIsDir);
        int fd = ::open(t->host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return status(errno_status(errno));
        struct stat st {};
        // Opening a directory read-only succeeds on the host, so it has to be recognised after the
        // open.
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            return status(kObjectIsDir);
        }
        // Numbers are not reused within a connection, so a handle that was closed stays invalid.
        std::uint64_t handle = next_handle_++;
        files_[handle] = OpenFile{fd, t->device_path, 0};
        value(kFileOpenResult, handle);
    }

    template <class F>
    void with_file(std::size_t offset, F&& f) {
        // Answers an unknown handle itself; otherwise f must send the one reply.
        auto it = files_.find(u64_at(offset));
        if (it == files_.end()) return status(kInvalidArg);
        f(it->second);
    }

    void file_read() {
        with_file(0, [&](OpenFile& file) {
            if (file.fd < 0) return data({});
            if (phone_.setup.fail_read.count(file.device_path)) return status(kReadError);
            struct stat st {};
            if (::fstat(file.fd, &st) != 0) return status(kReadError);
            std::uint64_t left = st.st_size > file.pos ? static_cast<std::uint64_t>(st.st_size - file.pos) : 0;
            // With 6 MiB left, a request for 10 MiB gets 4 MiB and the next one 2 MiB. At or
            // beyond the end n is 0, and the empty data reply tells the client the file is
            // finished.
            std::uint64_t n = std::min({u64_at(8), kMaxRead, left});

            bool vanish = false;
            // May lower n and announce that the phone disappears at this point. Any bytes still
            // granted are sent first, under a header for the lowered count, and then the link
            // drops; with none granted, not even a header goes out.
            n = take_file_data(phone_, n, vanish);
            if (vanish && n == 0) {
                sim_.unplug(phone_);
                throw ConnectionClosed("phone vanished");
            }
            send_file_data(file, n);
            if (vanish) {
                sim_.unplug(phone_);
                throw ConnectionClosed("phone vanished");
            }
        });
    }

    void send_file_data(OpenFile& file, std::uint64_t n) {
        Header h;
        std::memcpy(h.magic, kMagic, 8);
        h.entire_length = sizeof h + n;
        h.this_length = sizeof h;
        h.packet_num = packet_num_;
        h.operation = kData;
        send_all(fd_, &h, sizeof h, n > 0);
        // Paced links go out in small steps for a smooth rate; others in one go.
        const std::uint64_t step = phone_.pacer.active() ? 64 * 1024 : n;
        std::uint64_t left = n;
        while (left > 0) {
            std::uint64_t chunk = std::min(step, left);
            // Waits before each step, so the pace is kept from the first bytes on.
            phone_.pacer.wait_for(chunk);
            while (chunk > 0) {
                // Advances file.pos by what was sent, so the next read continues there without a
                // seek. It may send less than asked, hence the inner loop.
                ssize_t sent = ::sendfile(fd_, file.fd, &file.pos, chunk);
                if (sent < 0 && errno == EINTR) continue;
                // A file that shrank under us cannot keep the promised length: drop the link.
                if (sent <= 0) throw ConnectionClosed("sendfile: short file or broken link");
                chunk -= static_cast<std::uint64_t>(sent);
                left -= static_cast<std::uint64_t>(sent);
            }
        }
    }

    void file_seek() {
        with_file(0, [&](OpenFile& file) {
            std::uint64_t whence = u64_at(8);
            auto offset = static_cast<std::int64_t>(u64_at(16));
            struct stat st {};
            ::fstat(file.fd, &st);
            // An unknown whence also lands on the size here, but the next line refuses it before
            // it is used.
            std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.pos : st.st_size;
            // Only positions before the start are refused: -100 from the end of a 1000-byte file
            // gives 900, while a position past the end is accepted and reads as empty.
            if (whence > SEEK_END || base + offset < 0) return status(kInvalidArg);
            file.pos = base + offset;
            status(kSuccess);
        });
    }

    void file_tell() {
        with_file(0, [&](OpenFile& file) { value(kFileTellResult, static_cast<std::uint64_t>(file.pos)); });
    }

    void file_close() {
        auto it = files_.find(u64_at(0));
        if (it == files_.end()) return status(kInvalidArg);
        // Closing the last handle on the lock file gives up the lock even when the client never
        // unlocked it.
        if (it->second.fd >= 0) ::close(it->second.fd);
        else if (--sync_lock_handles_ == 0) release_sync_lock();
        files_.erase(it);
        status(kSuccess);
    }

    // One connection at a time holds the sync lock; others are told it would block,
    // as libimobiledevice's backup tool expects while another sync runs.
    void file_lock() {
        with_file(0, [&](OpenFile& file) {
            // Locking an ordinary file is accepted and has no effect.
            if (file.fd >= 0) return status(kSuccess);
            const std::uint64_t op = u64_at(8);
            std::uint64_t answer = kSuccess;
            {
                // Answered after the lock is let go: a send may block, and unplug needs the mutex.
                std::lock_guard lock(phone_.mutex);
                // Only this bit is tested, so unlocking works with or without the non-blocking
                // bit. An unlock from a connection that is not the holder succeeds and changes
                // nothing.
                if (op & kLockUnlock) {
                    if (phone_.sync_lock_holder == this) phone_.sync_lock_holder = nullptr;
                } else if (phone_.sync_lock_holder && phone_.sync_lock_holder != this) {
                    answer = kOpWouldBlock;
                } else {
                    // Also reached when this connection already holds the lock, so locking twice
                    // succeeds, and one unlock is enough to free it.
                    phone_.sync_lock_holder = this;
                }
            }
            status(answer);
        });
    }

    void release_sync_lock() {
        // Takes the mutex itself, so it must not be called with the mutex held. The holder is
        // compared first, because another connection may have the lock by now.
        std::lock_guard lock(phone_.mutex);
        if (phone_.sync_lock_holder == this) phone_.sync_lock_holder = nullptr;
    }

    void remove_path() {
        auto t = target_or_error(path_at(0), false);
        if (!t) return;
        // The served folder itself cannot be removed, only what lies inside it.
        if (t->root || t->sync_lock || t->host == phone_.setup.dcim) return status(kPermDenied);
        struct stat st {};
        if (::lstat(t->host.c_str(), &st) != 0) return status(errno_status(errno));
        // rmdir takes only empty directories; a full one comes back as kDirNotEmpty. For a
        // symbolic link, unlink removes the link and leaves its target alone.
        int rc = S_ISDIR(st.st_mode) ? ::rmdir(t->host.c_str()) : ::unlink(t->host.c_str());
        status(rc == 0 ? kSuccess : errno_status(errno));
    }

    Simulator& sim_;
    Phone& phone_;
    int fd_;
    std::string payload_;
    std::uint64_t packet_num_ = 0;
    std::map<std::uint64_t, OpenFile> files_;
    std::uint64_t next_handle_ = 1;
    int sync_lock_handles_ = 0;
};

}  // namespace

// run has no normal return, so ConnectionClosed passes through to the caller; the temporary's
// destructor cleans up on the way.
void serve_afc(Simulator& sim, Phone& phone, int fd) {
    AfcConnection(sim, phone, fd).run();
}

}  // namespace velmora::phonesim
