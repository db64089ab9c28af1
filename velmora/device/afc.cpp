// The AFC file service over libimobiledevice.
//
// Threading: libimobiledevice serialises the calls on one afc_client_t with the
// client's own mutex, and this class guards its set of open handles with another, so
// a client may be shared between threads; calls then run one after the other.
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "velmora/device/afc_status.h"
#include "velmora/device/imobiledevice_internal.h"

namespace velmora::device::detail {
namespace {

struct AfcListDeleter {
    void operator()(char** list) const { afc_dictionary_free(list); }
};
using AfcList = std::unique_ptr<char*[], AfcListDeleter>;

Failure bad_answer(const std::string& action, const std::string& what) {
    return Failure(FailureSource::file_service, FailureKind::protocol, "Could not " + action + " on the iPhone: it answered " + what);
}

std::optional<std::int64_t> parse_int(const char* text) {
    std::int64_t v = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || ptr != end || ptr == text) return std::nullopt;
    return v;
}

}  // namespace

namespace {

class ImdAfcClient final : public AfcClient {
public:
    ImdAfcClient(std::shared_ptr<DeviceHandle> device, afc_client_t afc) : device_(std::move(device)), afc_(afc) {}

    ~ImdAfcClient() override {
        for (std::uint64_t handle : open_handles_) afc_file_close(afc_, handle);
        afc_client_free(afc_);
    }

    std::vector<std::string> list(const std::string& path) override {
        char** raw = nullptr;
        afc_error_t err = afc_read_directory(afc_, path.c_str(), &raw);
        AfcList entries(raw);
        if (err != AFC_E_SUCCESS) throw afc_failure(err, "list a folder");
        std::vector<std::string> names;
        for (char** p = raw; p && *p; ++p) {
            std::string name = *p;
            if (name == "." || name == "..") continue;
            if (!is_plain_name(name)) throw bad_answer("list a folder", "a file name that is not a plain name");
            names.push_back(std::move(name));
        }
        return names;
    }

    FileStat stat(const std::string& path) override {
        FileStat st;
        afc_error_t err = stat_into(path, st);
        if (err != AFC_E_SUCCESS) throw afc_failure(err, "read a file's details");
        return st;
    }

    std::optional<FileStat> entry_stat(const std::string& path) override {
        FileStat st;
        afc_error_t err = AFC_E_UNKNOWN_ERROR;
        try {
            err = stat_into(path, st);
        } catch (const Failure&) {
            return std::nullopt;  // details the phone garbled: this entry only
        }
        if (err == AFC_E_SUCCESS) return st;
        // A lost link or a lock fails the walk; one unreadable entry (gone since the
        // listing, say) does not.
        if (err == AFC_E_PERM_DENIED || err == AFC_E_MUX_ERROR || err == AFC_E_NOT_ENOUGH_DATA)
            throw afc_failure(err, "read a file's details");
        return std::nullopt;
    }

    std::uint64_t open(const std::string& path, const std::string& mode) override {
        static const std::pair<const char*, afc_file_mode_t> modes[] = {
            {"r", AFC_FOPEN_RDONLY}, {"r+", AFC_FOPEN_RW},     {"w", AFC_FOPEN_WRONLY},
            {"w+", AFC_FOPEN_WR},    {"a", AFC_FOPEN_APPEND}, {"a+", AFC_FOPEN_RDAPPEND},
        };
        const afc_file_mode_t* afc_mode = nullptr;
        for (const auto& [name, value] : modes)
            if (mode == name) afc_mode = &value;
        if (!afc_mode) throw Failure(FailureSource::file_service, FailureKind::other, "Unknown file mode '" + mode + "'");
        std::uint64_t handle = 0;
        afc_error_t err = afc_file_open(afc_, path.c_str(), *afc_mode, &handle);
        if (err != AFC_E_SUCCESS) throw afc_failure(err, "open a file");
        if (handle == 0) throw bad_answer("open a file", "without a file handle");
        std::lock_guard lock(mutex_);
        open_handles_.insert(handle);
        return handle;
    }

    std::size_t read(std::uint64_t handle, char* buffer, std::size_t length) override {
        // One request straight into the caller's buffer: the library does not split
        // reads, and the phone answers at most what it can in one packet.
        auto request = static_cast<std::uint32_t>(std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t got = 0;
        afc_error_t err = afc_file_read(afc_, handle, buffer, request, &got);
        if (err != AFC_E_SUCCESS) throw afc_failure(err, "read a file");
        if (got > request) throw bad_answer("read a file", "with more bytes than were asked for");
        return got;
    }

    void close(std::uint64_t handle) override {
        {
            std::lock_guard lock(mutex_);
            open_handles_.erase(handle);
        }
        afc_error_t err = afc_file_close(afc_, handle);
        if (err != AFC_E_SUCCESS) throw afc_failure(err, "close a file");
    }

    void remove(const std::string& path) override {
        afc_error_t err = afc_remove_path(afc_, path.c_str());
        if (err != AFC_E_SUCCESS) throw afc_failure(err, "remove a file");
    }

private:
    // Fills `st`; an unreadable answer is a failure, an AFC status is returned.
    afc_error_t stat_into(const std::string& path, FileStat& st) {
        char** raw = nullptr;
        afc_error_t err = afc_get_file_info(afc_, path.c_str(), &raw);
        AfcList info(raw);
        if (err != AFC_E_SUCCESS) return err;
        for (char** p = raw; p && p[0] && p[1]; p += 2) {
            std::string_view key = p[0];
            if (key == "st_ifmt") {
                st.st_ifmt = p[1];
            } else if (key == "st_size") {
                auto v = parse_int(p[1]);
                if (!v || *v < 0) throw bad_answer("read a file's details", "an unreadable size");
                st.st_size = *v;
            } else if (key == "st_mtime") {
                auto v = parse_int(p[1]);
                if (!v) throw bad_answer("read a file's details", "an unreadable modification time");
                st.st_mtime = static_cast<double>(*v) / 1e9;  // nanoseconds on the wire
                st.st_mtime_ns = *v;
            } else if (key == "st_birthtime") {
                auto v = parse_int(p[1]);
                if (!v) throw bad_answer("read a file's details", "an unreadable creation time");
                st.st_birthtime_ns = *v;
            }
        }
        return AFC_E_SUCCESS;
    }

    std::shared_ptr<DeviceHandle> device_;  // kept alive while the service runs
    afc_client_t afc_;
    std::mutex mutex_;  // guards open_handles_
    std::set<std::uint64_t> open_handles_;
};

}  // namespace

std::unique_ptr<AfcClient> make_afc_client(std::shared_ptr<DeviceHandle> device, afc_client_t afc) {
    return std::make_unique<ImdAfcClient>(std::move(device), afc);
}

}  // namespace velmora::device::detail
