/*
 * Simulates an iPhone's file service and lockdown in memory, so that code written against the
 * device interfaces runs without a phone. FakeDeviceServices finds a FakePhone by udid and hands
 * out a FakeLockdown, which in turn starts FakeAfcClient sessions. The sessions share the phone
 * itself, so files, the locked flag and a lost link show in every one of them at once, while file
 * handles belong to the session that opened them. Paths are normalised before they are looked up
 * in the phone's file map and folder set.
 */
#include <cmath>
#include "tests/support/fake_device.h"

#include <algorithm>
#include <cstring>

#include "velmora/device/afc_status.h"

namespace velmora::testing {
namespace {

// "/DCIM/a.jpg" gives "/DCIM" and "/DCIM" gives "/". The root is its own parent, so a loop that
// climbs with this needs its own stop at "/".
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Drops trailing slashes, so "/DCIM/" and "/DCIM" are the same key; a lone "/" stays, as the size
// test keeps the last character.
std::string normalised(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// AFC status codes the fake answers with.
// A failing stat and read answer as the simulated iPhone does.
constexpr int kReadError = 4, kNotFound = 8, kPermissionDenied = 10, kIoError = 20, kLinkLost = 30, kNotEmpty = 33;

}  // namespace

FakeFile& FakePhone::add_file(const std::string& path, std::string bytes, std::optional<double> mtime) {
    std::lock_guard lock(mutex_);
    std::string p = normalised(path);
    // Climbs until it meets a folder already known, whose own parents are then known too. On an
    // empty phone "/DCIM/100APPLE/a.jpg" adds "/DCIM/100APPLE" and "/DCIM", then stops at "/",
    // which is there from the start.
    for (std::string f = parent_of(p); folders_.insert(f).second && f != "/"; f = parent_of(f)) {}
    // Adding a path again replaces its bytes and time but keeps its fail_stat and fail_read flags.
    // Map entries do not move, so the returned reference outlives later additions, though not the
    // file's removal.
    FakeFile& file = files_[p];
    file.bytes = std::move(bytes);
    file.mtime = mtime;
    return file;
}

void FakePhone::add_folder(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (std::string f = normalised(path); folders_.insert(f).second && f != "/"; f = parent_of(f)) {}
}

bool FakePhone::exists(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::string p = normalised(path);
    return files_.count(p) || folders_.count(p);
}

void FakePhone::set_locked(bool value) {
    std::lock_guard lock(mutex_);
    locked = value;
}

std::vector<std::string> FakePhone::removed_paths() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

int FakePhone::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

class FakeAfcClient final : public device::AfcClient {
public:
    explicit FakeAfcClient(std::shared_ptr<FakePhone> phone) : phone_(std::move(phone)) {}
    // Handles left open count as closed once their session ends, as the phone's counter covers all
    // its sessions together.
    ~FakeAfcClient() override {
        std::lock_guard lock(phone_->mutex_);
        phone_->open_handles_ -= static_cast<int>(handles_.size());
    }

    std::vector<std::string> list(const std::string& path) override {
        std::lock_guard lock(phone_->mutex_);
        check("list a folder");
        std::string p = normalised(path);
        if (!phone_->folders_.count(p)) throw device::afc_failure(kNotFound, "list a folder");
        std::vector<std::string> names;
        // Direct children only, folders before files. The root must be skipped: it is its own
        // parent and would list itself under an empty name.
        for (const auto& f : phone_->folders_)
            if (f != "/" && parent_of(f) == p) names.push_back(f.substr(f.rfind('/') + 1));
        for (const auto& [f, file] : phone_->files_)
            if (parent_of(f) == p) names.push_back(f.substr(f.rfind('/') + 1));
        return names;
    }

    device::FileStat stat(const std::string& path) override {
        std::lock_guard lock(phone_->mutex_);
        check("read a file's details");
        std::string p = normalised(path);
        if (phone_->folders_.count(p)) return {"S_IFDIR", 0, 1700000000.0};
        auto it = phone_->files_.find(p);
        if (it == phone_->files_.end()) throw device::afc_failure(kNotFound, "read a file's details");
        if (it->second.fail_stat) throw device::afc_failure(kIoError, "read a file's details");
        device::FileStat st{"S_IFREG", static_cast<std::int64_t>(it->second.bytes.size()), it->second.mtime};
        // Seconds to nanoseconds, rounded: 1700000000.0 becomes 1700000000000000000. At this size
        // a double steps by 256, so the last digits of a fractional time are not exact.
        if (st.st_mtime) st.st_mtime_ns = std::llround(*st.st_mtime * 1e9);
        return st;
    }

    std::optional<device::FileStat> entry_stat(const std::string& path) override {
        // As the real layer: a locked or lost phone fails, any other failure leaves
        // the entry without details.
        try {
            // stat() takes the phone's mutex, which is not recursive, so this method must not hold
            // it here.
            return stat(path);
        } catch (const Failure& e) {
            std::string m = e.what();
            // The choice rests on the wording of the failure's message: reworded texts would turn
            // a locked or lost phone into an entry without details.
            if (m.find("permission denied") != std::string::npos || m.find("connection") != std::string::npos) throw;
            return std::nullopt;
        }
    }

    std::uint64_t open(const std::string& path, const std::string& mode) override {
        std::lock_guard lock(phone_->mutex_);
        check("open a file");
        std::string p = normalised(path);
        // Writing modes empty the file or create it; every other mode needs a file that exists,
        // and a folder gets a status of its own instead of "not found".
        if (mode == "w" || mode == "w+") {
            phone_->files_[p].bytes.clear();
        } else if (!phone_->files_.count(p)) {
            throw device::afc_failure(phone_->folders_.count(p) ? 9 : kNotFound, "open a file");
        }
        std::uint64_t handle = next_handle_++;
        handles_[handle] = {p, 0};
        ++phone_->open_handles_;
        return handle;
    }

    std::size_t read(std::uint64_t handle, char* buffer, std::size_t length) override {
        std::lock_guard lock(phone_->mutex_);
        check("read a file");
        auto it = handles_.find(handle);
        if (it == handles_.end()) throw device::afc_failure(7, "read a file");
        auto& [path, offset] = it->second;
        const FakeFile& file = phone_->files_.at(path);
        if (file.fail_read) throw device::afc_failure(kReadError, "read a file");
        // What is left from the offset, at most `length`: a 1000-byte file read at offset 900 with
        // length 512 gives 100, and the next read gives 0, which marks the end.
        std::size_t n = std::min(length, file.bytes.size() - std::min(offset, file.bytes.size()));
        // The count runs over all files and sessions of the phone. With a limit of 1000 and 900
        // bytes read, a read of 100 still passes; one of 200 delivers nothing and marks the phone
        // as gone for every later call.
        if (phone_->unplug_after_bytes && phone_->bytes_read_ + n > *phone_->unplug_after_bytes) {
            phone_->gone_ = true;
            throw device::afc_failure(kLinkLost, "read a file");
        }
        std::memcpy(buffer, file.bytes.data() + offset, n);
        offset += n;
        phone_->bytes_read_ += n;
        return n;
    }

    void close(std::uint64_t handle) override {
        std::lock_guard lock(phone_->mutex_);
        // The handle is released before the check, so a close on a locked or lost phone still
        // lowers the count although it throws. An unknown handle changes nothing.
        if (handles_.erase(handle)) --phone_->open_handles_;
        check("close a file");
    }

    void remove(const std::string& path) override {
        std::lock_guard lock(phone_->mutex_);
        check("remove a file");
        std::string p = normalised(path);
        // Files go at once, folders only when no folder or file has them as direct parent. Each
        // successful removal is recorded in order.
        if (phone_->files_.erase(p)) {
            phone_->removed_.push_back(p);
            return;
        }
        if (!phone_->folders_.count(p)) throw device::afc_failure(kNotFound, "remove a file");
        for (const auto& f : phone_->folders_)
            if (f != p && parent_of(f) == p) throw device::afc_failure(kNotEmpty, "remove a file");
        for (const auto& [f, file] : phone_->files_)
            if (parent_of(f) == p) throw device::afc_failure(kNotEmpty, "remove a file");
        phone_->folders_.erase(p);
        phone_->removed_.push_back(p);
    }

private:
    // Called with the phone's mutex held.
    void check(const std::string& action) const {
        // The lost link comes first: a phone both locked and unplugged answers as unplugged.
        if (phone_->gone_) throw device::afc_failure(kLinkLost, action);
        if (phone_->locked) throw device::afc_failure(kPermissionDenied, action);
    }

    std::shared_ptr<FakePhone> phone_;
    std::map<std::uint64_t, std::pair<std::string, std::size_t>> handles_;
    std::uint64_t next_handle_ = 1;
};

class FakeLockdown final : public device::Lockdown {
public:
    explicit FakeLockdown(std::shared_ptr<FakePhone> phone) : phone_(std::move(phone)) {}
    const std::string& udid() const override { return phone_->udid; }

    nlohmann::json get_value(const std::string& key, const std::string& domain) override {
        std::lock_guard lock(phone_->mutex_);
        if (phone_->gone_) throw Failure("MuxError", "Could not read from the iPhone (connection to the iPhone failed)");
        // The two branches differ in kind, so `values` refers to a temporary copy that lives until
        // the method returns. An unknown domain gives null, which fails both object tests below
        // and ends as "no such value".
        const nlohmann::json& values = domain.empty() ? phone_->values : phone_->domains.value(domain, nlohmann::json());
        // An empty key asks for the whole set of values.
        if (key.empty() && values.is_object()) return values;
        if (values.is_object() && values.contains(key)) return values[key];
        throw Failure("LockdownError", "Could not read '" + key + "' from the iPhone (lockdown error -12: no such value)");
    }

    std::unique_ptr<device::AfcClient> start_afc() override {
        std::lock_guard lock(phone_->mutex_);
        if (phone_->gone_) throw Failure("MuxError", "Could not start the iPhone's file service (connection to the iPhone failed)");
        // Each call gives a new session with its own handles. A locked phone still starts one; its
        // calls then fail in check().
        return std::make_unique<FakeAfcClient>(phone_);
    }

private:
    std::shared_ptr<FakePhone> phone_;
};

std::vector<device::DeviceEntry> FakeDeviceServices::list_devices(std::chrono::milliseconds timeout) {
    // Fails at once without waiting; the timeout only appears in the message.
    if (listing_times_out)
        throw Failure("TimeoutError", "The Apple device service did not list the devices within " +
                                          std::to_string(timeout.count()) + " ms");
    std::vector<device::DeviceEntry> out;
    for (const auto& phone : phones) {
        std::lock_guard lock(phone->mutex_);
        if (!phone->gone_) out.push_back({phone->udid, phone->connection});
    }
    return out;
}

std::unique_ptr<device::Lockdown> FakeDeviceServices::connect(const std::string& udid, const device::ConnectOptions&) {
    // Counted before the search, so refused and failed attempts count as well.
    ++connects;
    for (const auto& phone : phones) {
        std::lock_guard lock(phone->mutex_);
        // An unplugged phone is passed over and ends in the same failure as an unknown udid.
        if (phone->udid != udid || phone->gone_) continue;
        if (!phone->connect_failure.empty())
            throw Failure(phone->connect_failure, "The iPhone refused the connection (" + phone->connect_failure + ")");
        return std::make_unique<FakeLockdown>(phone);
    }
    throw Failure("MuxError", "Could not connect to the iPhone (device not found)");
}

}  // namespace velmora::testing
