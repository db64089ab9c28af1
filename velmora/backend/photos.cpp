// The camera-roll copy: probe, scan, trial selection, space note, copy loop.
// Runs on the caller's thread; the phone is reached through the device layer only.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/failure.h"
#include "platform/fs.h"
#include "velmora/backend/backend.h"
#include "velmora/errors.h"
#include "velmora/format.h"
#include "velmora/manifest.h"
#include "velmora/content_hash.h"

namespace velmora::backend {

namespace fs = std::filesystem;
using manifest::Status;

namespace {

const char* const DCIM = "/DCIM";

using format::fixed;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void report(const ProgressCallback& progress, std::optional<double> pct, const std::string& message,
            const ProgressStats& stats = {}) {
    if (progress) progress(pct, message, stats);
}

bool stop_requested(const StopPredicate& should_stop) { return should_stop && should_stop(); }

// A folder or file name from the phone that may become part of a PC path.
bool safe_segment(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool safe_rel(const std::string& rel) {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = rel.find('/', start);
        if (!safe_segment(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

Failure os_failure(int err, const fs::path& path) {
    return Failure("OSError", "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": '" +
                                  path.string() + "'",
                   err);
}

// The temporary copy being written; closed (errors ignored) on every path out.
class PartFile {
public:
    explicit PartFile(const fs::path& path) : path_(path) {
        file_ = std::fopen(path.string().c_str(), "wb");
        if (!file_) throw os_failure(errno, path);
        std::setvbuf(file_, nullptr, _IONBF, 0);  // whole chunks go straight to the OS
    }
    ~PartFile() {
        if (file_) std::fclose(file_);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const char* data, std::size_t n) {
        errno = 0;
        if (std::fwrite(data, 1, n, file_) != n) throw os_failure(errno ? errno : EIO, path_);
    }
    void close() {
        std::FILE* f = file_;
        file_ = nullptr;
        errno = 0;
        if (std::fclose(f) != 0) throw os_failure(errno ? errno : EIO, path_);
    }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void set_mtime(const fs::path& path, double mtime) {
    using namespace std::chrono;
    std::error_code ec;
    auto sys = sys_time<nanoseconds>(duration_cast<nanoseconds>(duration<double>(mtime)));
    fs::last_write_time(path, file_clock::from_sys(sys), ec);  // a failure is not worth failing the copy
}

std::optional<std::int64_t> regular_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto n = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

// True when the PC file holds exactly the phone file's bytes. Any read failure
// answers false: an unproven file is never taken as this item's copy.
bool same_content(device::AfcClient& afc, const ScannedFile& item, const fs::path& pc_path, std::vector<char>& buf,
                  const StopPredicate& should_stop) {
    std::FILE* pc = std::fopen(pc_path.string().c_str(), "rb");
    if (!pc) return false;
    std::vector<char> mine(CHUNK_SIZE);
    bool equal = true;
    try {
        device::AfcFile phone(afc, item.dev_path, "r");
        std::int64_t done = 0;
        while (equal && done < item.size) {
            if (stop_requested(should_stop)) throw BackupCancelled();
            auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_SIZE, item.size - done));
            std::size_t got = phone.read(buf.data(), want);
            if (got == 0) {
                equal = false;
                break;
            }
            if (std::fread(mine.data(), 1, got, pc) != got || std::memcmp(mine.data(), buf.data(), got) != 0)
                equal = false;
            done += static_cast<std::int64_t>(got);
        }
    } catch (const BackupCancelled&) {
        std::fclose(pc);
        throw;
    } catch (const std::exception&) {
        equal = false;
    }
    std::fclose(pc);
    return equal;
}

// Reads an open phone file a few chunks ahead of the writer, so that the phone's
// transfer and the disk write overlap. Threading: one helper thread does every
// read; the file service is touched by no other thread until the object is gone
// (the destructor stops and joins it). A read failure reaches the writer, with its
// own type, at the chunk where it happened. A file of one chunk is read on the
// caller's thread: nothing would overlap.
using ChunkBuffers = std::array<std::vector<char>, 3>;

class ReadAhead {
public:
    ReadAhead(device::AfcFile& phone, std::int64_t size, ChunkBuffers& buffers) : phone_(phone), size_(size) {
        for (auto& b : buffers) {
            b.resize(CHUNK_SIZE);
            free_.push_back(&b);
        }
        if (size_ > static_cast<std::int64_t>(CHUNK_SIZE)) thread_ = std::thread([this] { read_all(); });
    }
    ~ReadAhead() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk, valid until the next call; an empty chunk at the end.
    std::pair<const char*, std::size_t> next() {
        if (!thread_.joinable()) {
            if (inline_done_ >= size_) return {nullptr, 0};
            std::size_t got = phone_.read(free_[0]->data(), static_cast<std::size_t>(size_ - inline_done_));
            inline_done_ = got == 0 ? size_ : inline_done_ + static_cast<std::int64_t>(got);
            return {free_[0]->data(), got};
        }
        std::unique_lock lock(mutex_);
        if (current_) free_.push_back(current_);
        current_ = nullptr;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !filled_.empty() || finished_; });
        if (filled_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return {nullptr, 0};
        }
        auto [buffer, n] = filled_.front();
        filled_.pop_front();
        current_ = buffer;
        return {buffer->data(), n};
    }

private:
    void read_all() {
        std::int64_t asked = 0;
        try {
            while (asked < size_) {
                std::vector<char>* buffer;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return !free_.empty() || quit_; });
                    if (quit_) break;
                    buffer = free_.back();
                    free_.pop_back();
                }
                auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_SIZE, size_ - asked));
                std::size_t got = phone_.read(buffer->data(), want);
                std::lock_guard lock(mutex_);
                if (got == 0) break;  // shorter than scanned: the writer keeps what came
                asked += static_cast<std::int64_t>(got);
                filled_.emplace_back(buffer, got);
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    device::AfcFile& phone_;
    const std::int64_t size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>*> free_;
    std::deque<std::pair<std::vector<char>*, std::size_t>> filled_;
    std::vector<char>* current_ = nullptr;
    std::exception_ptr failure_;
    bool finished_ = false, quit_ = false;
    std::int64_t inline_done_ = 0;  // bytes read on the caller's thread (one-chunk files)
    std::thread thread_;
};

struct Target {
    fs::path path;
    std::string rel;          // below the device folder, "/"-joined
    bool proven = false;      // content already compared equal
    std::string unsafe;       // why no path could be built
};

std::string suffixed_name(const std::string& name, const std::string& album) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return name + " (" + album + ")";
    return name.substr(0, dot) + " (" + album + ")" + name.substr(dot);
}

}  // namespace

// ---- small operations --------------------------------------------------------

std::string _safe_name(const std::string& device_name) {
    static const std::string forbidden = std::string("\\/:*?\"<>|");
    std::string out;
    for (char c : device_name) {
        if (forbidden.find(c) != std::string::npos) continue;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;  // NUL and control characters
        out += c;
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!out.empty() && is_space(out.front())) out.erase(out.begin());
    while (!out.empty() && is_space(out.back())) out.pop_back();
    // "." and ".." name the folder itself or its parent.
    if (out.find_first_not_of('.') == std::string::npos) return "iPhone";
    return out;
}

std::string _date_folder(std::optional<double> mtime) {
    if (!mtime || *mtime == 0) return "Undated";
    std::tm tm = format::local_tm(static_cast<std::time_t>(std::floor(*mtime)));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%04d-%02d", tm.tm_year + 1900, tm.tm_year + 1900, tm.tm_mon + 1);
    return buf;
}

bool _is_disk_full(const std::exception& failure) {
    if (failure_os_error(failure) == ENOSPC) return true;
    std::string text = lower(failure.what());
    return text.find("no space") != std::string::npos || text.find("disk is full") != std::string::npos;
}

std::int64_t _free_bytes(const fs::path& path) {
    try {
        return static_cast<std::int64_t>(platform::free_bytes(path));
    } catch (...) {
        return 0;
    }
}

bool _looks_locked(const std::exception& failure) {
    std::string text = lower(failure_kind(failure) + " " + failure.what());
    for (auto hint : LOCK_HINTS)
        if (text.find(hint) != std::string::npos) return true;
    return false;
}

bool _wait_for_unlock(device::AfcClient& afc, const ProgressCallback& progress, const StopPredicate& should_stop,
                      const UnlockPolicy& unlock) {
    for (int probe = 1; probe <= unlock.tries; ++probe) {
        if (stop_requested(should_stop)) throw BackupCancelled();
        report(progress, std::nullopt,
               "iPhone locked - waiting for you to unlock it (" + std::to_string(probe * UNLOCK_WAIT_SECONDS) + "s)",
               with_kind("warn"));
        std::this_thread::sleep_for(unlock.wait);
        try {
            afc.list(DCIM);
        } catch (const std::exception&) {
            continue;
        }
        report(progress, std::nullopt, "iPhone unlocked - resuming backup.", with_kind("done"));
        return true;
    }
    return false;
}

std::string _stem(const std::string& name) {
    auto slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    return lower(dot == std::string::npos ? base : base.substr(0, dot));
}

DeviceInfo get_device_info(device::DeviceServices& services, const std::string& udid) {
    auto lockdown = services.connect(udid, device::ConnectOptions{});
    auto text = [&](const char* key) {
        auto value = lockdown->get_value(key);
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    DeviceInfo info;
    info.name = text("DeviceName");
    if (info.name.empty()) info.name = "iPhone";
    info.ios = text("ProductVersion");
    info.udid = udid;
    return info;
}

// ---- the engine --------------------------------------------------------------

namespace {

std::vector<ScannedFile> scan(device::AfcClient& afc, const ProgressCallback& progress,
                              const StopPredicate& should_stop) {
    report(progress, 0.0, "Scanning camera roll on the iPhone...");
    std::vector<ScannedFile> files;
    const std::string prefix = std::string(DCIM) + "/";
    afc.walk(DCIM, [&](const device::WalkFolder& folder) {
        if (stop_requested(should_stop)) throw BackupCancelled();
        std::string base = folder.path;
        while (!base.empty() && base.back() == '/') base.pop_back();
        // The walk's own stats; only a layer that gave none costs a stat per file.
        const bool have_stats = folder.file_stats.size() == folder.files.size();
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            ScannedFile file;
            file.dev_path = base + "/" + folder.files[i];
            std::optional<device::FileStat> st;
            if (have_stats) {
                st = folder.file_stats[i];
            } else {
                try {
                    st = afc.stat(file.dev_path);
                } catch (const std::exception&) {
                }
            }
            if (!st || st->st_ifmt == "S_IFDIR") continue;
            file.rel = file.dev_path.compare(0, prefix.size(), prefix) == 0 ? file.dev_path.substr(prefix.size())
                                                                             : folder.files[i];
            file.size = st->st_size;
            file.mtime = st->st_mtime;
            files.push_back(std::move(file));
        }
        ProgressStats stats;
        stats.found = static_cast<std::int64_t>(files.size());
        report(progress, 0.0, "Scanning... " + std::to_string(files.size()) + " photos/videos found", stats);
    });
    return files;
}

// The newest `recent` items by stem, with every file of each chosen stem.
std::vector<ScannedFile> select_recent(std::vector<ScannedFile> files, int recent, const ProgressCallback& progress) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return files[a].mtime.value_or(0) > files[b].mtime.value_or(0);
    });
    std::unordered_set<std::string> chosen;
    for (std::size_t i : order) {
        std::string stem = _stem(files[i].rel);
        if (chosen.count(stem)) continue;
        if (chosen.size() >= static_cast<std::size_t>(recent)) break;
        chosen.insert(stem);
    }
    std::vector<ScannedFile> kept;
    std::int64_t bytes = 0;
    for (auto& f : files)
        if (chosen.count(_stem(f.rel))) {
            bytes += f.size;
            kept.push_back(std::move(f));
        }
    report(progress, 0.0,
           "Trial run: the " + std::to_string(chosen.size()) + " most recent item(s) (" + std::to_string(kept.size()) +
               " file(s), " + fixed(static_cast<double>(bytes) / 1048576.0, 0) + " MB).",
           with_kind("phase"));
    return kept;
}

class PhotoRun {
public:
    PhotoRun(device::AfcClient& afc, const std::string& udid, fs::path device_dir, std::string layout,
             const ProgressCallback& progress, const StopPredicate& should_stop, const UnlockPolicy& unlock,
             double scale)
        : afc_(afc), udid_(udid), device_dir_(std::move(device_dir)), layout_(std::move(layout)), progress_(progress),
          should_stop_(should_stop), unlock_(unlock), scale_(scale), buf_(CHUNK_SIZE) {}

    void run(const std::vector<ScannedFile>& files, const std::vector<Status>& statuses) {
        total_ = static_cast<std::int64_t>(files.size());
        for (const auto& f : files) total_bytes_ += f.size;
        for (std::size_t i = 0; i < files.size(); ++i) item(static_cast<std::int64_t>(i) + 1, files[i], statuses[i]);
    }

    std::int64_t copied = 0, skipped = 0, failed = 0;
    std::vector<VerifiedCopy> verified;

    std::int64_t total_bytes() const { return total_bytes_; }

private:
    double pct() const {
        if (total_bytes_ == 0) return 100.0 * scale_;
        return static_cast<double>(done_bytes_) / static_cast<double>(total_bytes_) * 100.0 * scale_;
    }

    ProgressStats item_stats(std::int64_t idx, const ScannedFile& f) const {
        ProgressStats s;
        s.items_done = idx;
        s.items_total = total_;
        s.found = total_;
        s.bytes_done = done_bytes_;
        s.bytes_total = total_bytes_;
        s.size = f.size;
        return s;
    }

    void fail(const ScannedFile& f, const std::string& rel, const std::string& error) {
        ++failed;
        done_bytes_ += f.size;
        report(progress_, std::nullopt, "    FAILED " + rel + ": " + error);
    }

    // Where this item's copy goes. A file of the item's size already there that is
    // not provably this item's copy (recorded for it, or unrecorded with equal
    // content) sends it to the album-suffixed name; in the flat layouts so does a
    // file of another size.
    Target target(const ScannedFile& f, Status status, const std::string& name, const std::string& album) {
        Target t;
        if (!safe_rel(f.rel)) {
            t.unsafe = "the name from the phone is not a safe file name";
            return t;
        }
        std::string folder_rel;
        if (layout_ == "iphone") {
            auto slash = f.rel.rfind('/');
            if (slash != std::string::npos) folder_rel = f.rel.substr(0, slash + 1);
        } else if (layout_ == "date") {
            folder_rel = _date_folder(f.mtime) + "/";
        }
        fs::path folder = folder_rel.empty() ? device_dir_ : device_dir_ / fs::path(folder_rel).parent_path();
        t.rel = folder_rel + name;
        t.path = folder / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(t.path, ec))) return t;
        bool clash;
        auto size = regular_size(t.path);
        if (!size || *size != f.size) {
            // The flat layouts gather albums in one folder, so another size there is
            // another file; in the phone's own layout the path is this file's alone.
            clash = layout_ != "iphone";
        } else {
            Owner who = owner(f, t.path);
            if (who != Owner::none) {
                clash = who == Owner::other;
            } else if (status != Status::absent) {
                clash = false;  // its own copy is recorded elsewhere; nothing to prove here
            } else {
                t.proven = same_content(afc_, f, t.path, buf_, should_stop_);
                clash = !t.proven;
            }
        }
        if (clash) {
            std::string other = suffixed_name(name, album);
            t.rel = folder_rel + other;
            t.path = folder / other;
            t.proven = false;
        }
        return t;
    }

    void item(std::int64_t idx, const ScannedFile& f, Status status) {
        if (stop_requested(should_stop_)) throw BackupCancelled();
        auto slash = f.rel.rfind('/');
        std::string name = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
        std::string album = "DCIM";
        if (slash != std::string::npos) {
            std::string dir = f.rel.substr(0, slash);
            auto prev = dir.rfind('/');
            album = prev == std::string::npos ? dir : dir.substr(prev + 1);
        }

        Target t;
        try {
            t = target(f, status, name, album);
        } catch (const BackupCancelled&) {
            manifest::save(udid_);
            throw;
        }
        const std::string tag = "[" + std::to_string(idx) + "/" + std::to_string(total_) + "] ";
        if (!t.unsafe.empty()) {
            fail(f, f.rel, t.unsafe);
            return;
        }

        if (status == Status::offline) {
            ++skipped;
            auto stats = item_stats(idx, f);
            double p = pct();
            done_bytes_ += f.size;
            const auto* entry = manifest::load(udid_).find(f.dev_path);
            std::string volume = entry && !entry->volume.empty() ? entry->volume : "another drive";
            stats.kind = "done";
            report(progress_, p, tag + "Already on " + volume + " (not connected): " + t.rel, stats);
            return;
        }
        if (status == Status::verified || already_there(f, t)) {
            ++skipped;
            auto stats = item_stats(idx, f);
            double p = pct();
            done_bytes_ += f.size;
            verified.push_back({f.dev_path, t.path, f.size});
            if (status != Status::verified) manifest::record(udid_, f.dev_path, f.size, t.path.string());
            stats.kind = "done";
            report(progress_, p, tag + "Already backed up: " + t.rel, stats);
            return;
        }
        if (owner(f, t.path) == Owner::other) {
            // Only reachable through nested album folders of one name: never overwrite
            // another phone file's recorded copy.
            fail(f, t.rel, "another photo's copy already has this name");
            return;
        }
        copy(idx, f, t);
    }

    enum class Owner { mine, other, none };

    // Who the manifest says a PC file belongs to. A record of this item with another
    // size is stale and proves nothing.
    Owner owner(const ScannedFile& f, const fs::path& path) const {
        auto who = manifest::owner_of(udid_, path.string());
        if (!who) return Owner::none;
        if (*who != f.dev_path) return Owner::other;
        const auto* entry = manifest::load(udid_).find(f.dev_path);
        return entry && entry->size == f.size ? Owner::mine : Owner::none;
    }

    // Classification test 2 beyond the manifest: a file at the copy path with the
    // item's size counts only when it is this item's recorded copy, or, unrecorded,
    // proven equal to it. Other albums meet in the flat layouts, and another phone
    // of the same name shares the device folder in any layout.
    bool already_there(const ScannedFile& f, Target& t) {
        auto size = regular_size(t.path);
        if (!size || *size != f.size) return false;
        Owner who = owner(f, t.path);
        if (who != Owner::none) return who == Owner::mine;
        if (t.proven) return true;
        try {
            t.proven = same_content(afc_, f, t.path, buf_, should_stop_);
        } catch (const BackupCancelled&) {
            manifest::save(udid_);
            throw;
        }
        return t.proven;
    }

    void copy(std::int64_t idx, const ScannedFile& f, const Target& t) {
        auto stats = item_stats(idx, f);
        stats.kind = "copy";
        report(progress_, pct(), "[" + std::to_string(idx) + "/" + std::to_string(total_) + "] Copying " + t.rel +
                                     " (" + fixed(static_cast<double>(f.size) / 1048576.0, 1) + " MB)",
               stats);
        try {
            fs::create_directories(t.path.parent_path());
        } catch (const std::exception& e) {
            if (_is_disk_full(e)) disk_full(e);
            throw;
        }
        fs::path part = t.path;
        part += ".part";
        const std::int64_t start = done_bytes_;
        std::string xxh128;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                xxh128 = attempt_copy(idx, f, t.path, part);
            } catch (const BackupCancelled&) {
                remove_quietly(part);
                done_bytes_ = start;
                manifest::save(udid_);
                throw;
            } catch (const std::exception& e) {
                remove_quietly(part);
                done_bytes_ = start;
                if (_is_disk_full(e)) disk_full(e);
                if (attempt == 1 && _looks_locked(e) && _wait_for_unlock(afc_, progress_, should_stop_, unlock_))
                    continue;
                fail(f, t.rel, e.what());
                return;
            }
            ++copied;
            verified.push_back({f.dev_path, t.path, f.size});
            manifest::record(udid_, f.dev_path, f.size, t.path.string(), xxh128);
            if (copied % 25 == 0) manifest::save(udid_);
            return;
        }
    }

    // Copies one phone file into `out`; returns the content hash of the bytes received,
    // which proves the copy before its phone file may be deleted.
    std::string attempt_copy(std::int64_t idx, const ScannedFile& f, const fs::path& out, const fs::path& part) {
        ContentHash hash;
        {
            device::AfcFile phone(afc_, f.dev_path, "r");
            PartFile file(part);
            ReadAhead reader(phone, f.size, chunks_);
            ProgressStats chunk;
            chunk.items_done = idx;
            chunk.items_total = total_;
            chunk.found = total_;
            chunk.bytes_total = total_bytes_;
            while (true) {
                if (stop_requested(should_stop_)) throw BackupCancelled();
                auto [data, got] = reader.next();
                if (got == 0) break;
                file.write(data, got);
                hash.update(data, got);
                done_bytes_ += static_cast<std::int64_t>(got);
                chunk.bytes_done = done_bytes_;
                report(progress_, pct(), "", chunk);
            }
            file.close();
        }  // the phone file closes after the temporary file
        fs::rename(part, out);
        if (f.mtime) set_mtime(out, *f.mtime);
        return hash.hex();
    }

    [[noreturn]] void disk_full(const std::exception& cause) {
        manifest::save(udid_);
        throw DiskFull(device_dir_.string(), copied, std::max<std::int64_t>(0, total_bytes_ - done_bytes_),
                       _free_bytes(device_dir_), cause.what());
    }

    device::AfcClient& afc_;
    const std::string& udid_;
    fs::path device_dir_;
    std::string layout_;
    const ProgressCallback& progress_;
    const StopPredicate& should_stop_;
    UnlockPolicy unlock_;
    double scale_;
    std::vector<char> buf_;
    ChunkBuffers chunks_;
    std::int64_t total_ = 0, total_bytes_ = 0, done_bytes_ = 0;
};

}  // namespace

PhotoBackupResult backup_photos(device::DeviceServices& services, const std::string& udid, const fs::path& dest_root,
                                const ProgressCallback& progress, const StopPredicate& should_stop,
                                const std::string& layout_in, bool delete_after, std::optional<bool> flatten,
                                int recent, const UnlockPolicy& unlock, const DeletionStep& deletion) {
    std::string layout = layout_in;
    if (flatten) layout = *flatten ? "one" : "iphone";
    if (layout != "one" && layout != "iphone" && layout != "date") layout = "one";

    device::ConnectOptions options;
    options.autopair = true;
    auto lockdown = services.connect(udid, options);

    auto name_value = lockdown->get_value("DeviceName");
    std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    fs::path device_dir = (fs::absolute(dest_root) / "Photos" / _safe_name(name.empty() ? "iPhone" : name))
                              .lexically_normal();
    fs::create_directories(device_dir);

    auto afc = lockdown->start_afc();

    try {
        afc->list(DCIM);
    } catch (const std::exception& e) {
        if (!_looks_locked(e)) throw;
        report(progress, 0.0, "iPhone is locked - unlock it to start the backup.", with_kind("warn"));
        if (!_wait_for_unlock(*afc, progress, should_stop, unlock))
            throw runtime_error("iPhone stayed locked - unlock it and try again.");
    }

    std::vector<ScannedFile> files = scan(*afc, progress, should_stop);
    if (!files.empty() && recent > 0) files = select_recent(std::move(files), recent, progress);

    PhotoBackupResult result;
    result.dest = device_dir.string();
    if (files.empty()) {
        report(progress, 100.0, "No photos found on the device (is the phone unlocked?).");
        return result;
    }

    std::vector<Status> statuses;
    statuses.reserve(files.size());
    std::int64_t need = 0;
    for (const auto& f : files) {
        statuses.push_back(manifest::status(udid, f.dev_path, f.size));
        if (statuses.back() == Status::absent) need += f.size;
    }
    if (need > 0) {
        std::int64_t free = _free_bytes(device_dir);
        auto gb = [](std::int64_t b) { return fixed(static_cast<double>(b) / 1073741824.0, 1); };
        if (need > free)
            report(progress, 0.0,
                   "Heads up: " + gb(need) + " GB still to copy but only " + gb(free) +
                       " GB free. Backing up as much as fits - the rest is recorded so another drive can finish it.",
                   with_kind("warn"));
        else
            report(progress, 0.0, gb(need) + " GB new to copy, " + gb(free) + " GB free.");
    }

    PhotoRun run(*afc, udid, device_dir, layout, progress, should_stop, unlock, delete_after ? 0.9 : 1.0);
    run.run(files, statuses);

    DeletionOutcome outcome;
    if (delete_after) {
        // Every copy is on record before anything leaves the phone, whatever the
        // deletion step meets.
        manifest::save(udid);
        outcome = deletion(DeletionRequest{udid, *afc, files, run.verified, static_cast<std::int64_t>(files.size()),
                                           progress, should_stop});
    }
    manifest::save(udid);

    result.copied = run.copied;
    result.skipped = run.skipped;
    result.failed = run.failed;
    result.deleted = outcome.deleted;
    std::string summary = "Photos done: " + std::to_string(run.copied) + " copied, " + std::to_string(run.skipped) +
                          " already backed up, " + std::to_string(run.failed) + " failed.";
    if (delete_after) {
        summary += " Deleted " + std::to_string(outcome.deleted) + " from the iPhone";
        summary += outcome.kept ? " (" + std::to_string(outcome.kept) + " kept)." : std::string(".");
    }
    ProgressStats end;
    end.items_done = end.items_total = end.found = static_cast<std::int64_t>(files.size());
    end.bytes_done = end.bytes_total = run.total_bytes();
    end.kind = "done";
    report(progress, 100.0, summary, end);
    return result;
}

}  // namespace velmora::backend
