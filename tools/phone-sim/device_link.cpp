#include "tools/phone-sim/device_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <fstream>
#include <thread>

#include "tools/phone-sim/backup_snapshot.h"

namespace velmora::phonesim {
namespace {

constexpr char kCodeSuccess = 0x00;
constexpr char kCodeErrorRemote = 0x0b;  // an error from this (the sending) side
constexpr char kCodeFileData = 0x0c;
constexpr std::uint32_t kMaxName = 4096;
constexpr const char* kEmpty = "___EmptyParameterString___";

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Plist new_array() { return Plist(plist_new_array()); }

void append_string(plist_t array, const std::string& value) {
    plist_array_append_item(array, plist_new_string(value.c_str()));
}

std::string array_string(plist_t array, std::uint32_t index) {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY || index >= plist_array_get_size(array)) return "";
    plist_t node = plist_array_get_item(array, index);
    if (plist_get_node_type(node) != PLIST_STRING) return "";
    std::uint64_t length = 0;
    const char* s = plist_get_string_ptr(node, &length);
    return std::string(s ? s : "", s ? length : 0);
}

void DeviceLink::wait_latency() {
    if (phone_.setup.latency_ms > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phone_.setup.latency_ms));
}

void DeviceLink::send(plist_t array) {
    wait_latency();
    send_framed(fd_, array, true);
}

Plist DeviceLink::receive() {
    Plist msg = receive_framed(fd_);
    if (plist_get_node_type(msg.get()) != PLIST_ARRAY || plist_array_get_size(msg.get()) == 0)
        throw ConnectionClosed("DeviceLink message is not an array");
    return msg;
}

void DeviceLink::version_exchange() {
    Plist hello = new_array();
    append_string(hello.get(), "DLMessageVersionExchange");
    plist_array_append_item(hello.get(), plist_new_uint(300));
    plist_array_append_item(hello.get(), plist_new_uint(0));
    send(hello.get());
    Plist answer = receive();
    if (array_string(answer.get(), 0) != "DLMessageVersionExchange" || array_string(answer.get(), 1) != "DLVersionsOk")
        throw ConnectionClosed("host refused the DeviceLink version");
    Plist ready = new_array();
    append_string(ready.get(), "DLMessageDeviceReady");
    send(ready.get());
}

HostStatus DeviceLink::request(plist_t array) {
    send(array);
    return receive_status();
}

HostStatus DeviceLink::receive_status() {
    Plist answer = receive();
    if (array_string(answer.get(), 0) != "DLMessageStatusResponse" || plist_array_get_size(answer.get()) < 3)
        throw ConnectionClosed("host did not answer with a status response");
    HostStatus status;
    plist_t code = plist_array_get_item(answer.get(), 1);
    std::uint64_t raw = 0;
    if (plist_get_node_type(code) == PLIST_UINT) plist_get_uint_val(code, &raw);
    status.code = static_cast<std::int64_t>(raw);  // negative codes arrive as their two's complement
    status.description = array_string(answer.get(), 2);
    if (status.description == kEmpty) status.description.clear();
    if (plist_array_get_size(answer.get()) > 3) status.payload.reset(plist_copy(plist_array_get_item(answer.get(), 3)));
    return status;
}

void DeviceLink::send_name(const std::string& name) {
    std::uint32_t be = htonl(static_cast<std::uint32_t>(name.size()));
    send_two(fd_, &be, 4, name.data(), name.size());
}

// Data blocks, paced and counted; unplugs the phone mid-block when it is to vanish.
void DeviceLink::send_file_data(const char* data, std::size_t size) {
    const std::size_t step = phone_.pacer.active() ? 64 * 1024 : size;
    for (std::size_t done = 0; done < size;) {
        std::size_t n = std::min(step, size - done);
        phone_.pacer.wait_for(n);
        bool vanish = false;
        n = take_file_data(phone_, n, vanish);
        if (n > 0) {
            char head[5];
            std::uint32_t be = htonl(static_cast<std::uint32_t>(n + 1));
            std::memcpy(head, &be, 4);
            head[4] = kCodeFileData;
            send_two(fd_, head, 5, data + done, n);
        }
        if (vanish) {
            sim_.unplug(phone_);
            throw ConnectionClosed("phone vanished");
        }
        done += n;
    }
}

void DeviceLink::begin_file(const std::string& device_path, const std::string& backup_path) {
    send_name(device_path);
    send_name(backup_path);
}

void DeviceLink::end_file() {
    std::uint32_t be = htonl(1);
    char end[5];
    std::memcpy(end, &be, 4);
    end[4] = kCodeSuccess;
    send_all(fd_, end, 5);
}

void DeviceLink::end_file_with_error(const std::string& text) {
    char head[5];
    std::uint32_t be = htonl(static_cast<std::uint32_t>(text.size() + 1));
    std::memcpy(head, &be, 4);
    head[4] = kCodeErrorRemote;
    send_two(fd_, head, 5, text.data(), text.size());
}

std::int64_t DeviceLink::upload_file(const std::string& device_path, const std::string& backup_path,
                                     const std::filesystem::path& source, const std::string& key) {
    begin_file(device_path, backup_path);
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) {
        end_file_with_error(std::string("cannot read the file: ") + std::strerror(errno));
        return -1;
    }
    std::optional<backup::CbcStream> cbc;
    if (!key.empty()) cbc.emplace(key, true);
    std::string buffer(1 << 20, '\0');
    std::int64_t plain = 0;
    for (;;) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error ends the file where it is; the record says how much was sent
        plain += n;
        if (cbc) {
            std::string piece = cbc->update(buffer.data(), static_cast<std::size_t>(n));
            send_file_data(piece.data(), piece.size());
        } else {
            send_file_data(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    if (cbc) {
        std::string last = cbc->finish();
        send_file_data(last.data(), last.size());
    }
    end_file();
    return plain;
}

void DeviceLink::upload_bytes(const std::string& device_path, const std::string& backup_path,
                              const std::string& bytes) {
    begin_file(device_path, backup_path);
    if (!bytes.empty()) send_file_data(bytes.data(), bytes.size());
    end_file();
}

void DeviceLink::end_uploads() {
    std::uint32_t zero = 0;
    send_all(fd_, &zero, 4);
}

void DeviceLink::send_framed_bytes(const std::string& plist) {
    wait_latency();
    std::uint32_t be = htonl(static_cast<std::uint32_t>(plist.size()));
    send_two(fd_, &be, 4, plist.data(), plist.size());
}

void DeviceLink::send_raw(const std::string& bytes) {
    if (!bytes.empty()) send_all(fd_, bytes.data(), bytes.size());
}

void DeviceLink::pause(double ms) {
    if (!wait_while_connected(fd_, ms)) throw ConnectionClosed("the host went away");
}

void DeviceLink::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

std::uint32_t DeviceLink::recv_u32() {
    std::uint32_t be = 0;
    recv_exact(fd_, &be, 4);
    return ntohl(be);
}

std::vector<std::string> DeviceLink::download(const std::map<std::string, std::filesystem::path>& files,
                                              double progress) {
    Plist msg = new_array();
    append_string(msg.get(), "DLMessageDownloadFiles");
    plist_t list = plist_new_array();
    for (const auto& [path, local] : files) append_string(list, path);
    plist_array_append_item(msg.get(), list);
    plist_array_append_item(msg.get(), plist_new_dict());
    plist_array_append_item(msg.get(), plist_new_real(progress));
    send(msg.get());
    std::vector<std::string> delivered;
    for (auto& name : receive_download(files))
        if (files.count(name)) delivered.push_back(std::move(name));
    return delivered;
}

std::vector<std::string> DeviceLink::receive_download(const std::map<std::string, std::filesystem::path>& files) {
    std::vector<std::string> delivered;
    std::string buffer;
    for (;;) {
        std::uint32_t name_length = recv_u32();
        if (name_length == 0) break;
        if (name_length > kMaxName) throw ConnectionClosed("file name too long in a download");
        std::string name(name_length, '\0');
        recv_exact(fd_, name.data(), name_length);
        auto wanted = files.find(name);
        std::ofstream out;
        if (wanted != files.end()) out.open(wanted->second, std::ios::binary | std::ios::trunc);
        bool whole = false;
        for (;;) {
            std::uint32_t length = recv_u32();
            if (length == 0) throw ConnectionClosed("empty block in a download");
            char code = 0;
            recv_exact(fd_, &code, 1);
            // Read in pieces: a block may announce up to 4 GiB.
            for (std::uint64_t left = length - 1; left > 0;) {
                buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
                recv_exact(fd_, buffer.data(), buffer.size());
                if (code == kCodeFileData && out) out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                left -= buffer.size();
            }
            if (code == kCodeFileData) continue;
            whole = code == kCodeSuccess;
            break;  // success, or the host's error text for this file
        }
        out.close();
        if (whole && (wanted == files.end() || out)) delivered.push_back(name);
    }
    receive_status();  // multi-status errors are expected for files the host lacks
    return delivered;
}

}  // namespace velmora::phonesim
