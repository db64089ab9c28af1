#pragma once
// The phone's end of a DeviceLink connection (the backup service speaks it):
// property-list arrays with lockdown framing, requests that the host answers with
// DLMessageStatusResponse, and the raw file streams of DLMessageUploadFiles (phone
// to host) and DLMessageDownloadFiles (host to phone). Used by one thread.
//
// Every message the phone sends waits `latency_ms` first; file data leaving the
// phone is paced by the phone's throughput cap and counts towards
// disappear_after_bytes, which unplugs the phone mid-stream.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {

// What the host answered to a request.
struct HostStatus {
    std::int64_t code = 0;
    std::string description;  // "" for ___EmptyParameterString___
    Plist payload;
};

class DeviceLink {
public:
    DeviceLink(Simulator& sim, Phone& phone, int fd) : sim_(sim), phone_(phone), fd_(fd) {}

    // DLMessageVersionExchange, the host's DLVersionsOk, DLMessageDeviceReady.
    // Throws ConnectionClosed when the host does not agree.
    void version_exchange();

    void send(plist_t array);
    Plist receive();
    // Sends `array` and waits for the host's status response.
    HostStatus request(plist_t array);
    HostStatus receive_status();

    // --- DLMessageUploadFiles stream, after the message itself ---
    // Sends a whole host file (AES-256-CBC encrypted with `key` when not empty) as
    // `backup_path`. Returns the plain bytes sent, or -1 when the file could not be
    // read (the host is told with an error block instead).
    std::int64_t upload_file(const std::string& device_path, const std::string& backup_path,
                             const std::filesystem::path& source, const std::string& key);
    void upload_bytes(const std::string& device_path, const std::string& backup_path, const std::string& bytes);
    void end_uploads();  // the closing zero length; the host then answers with a status

    // The same stream piece by piece: the two names, data blocks, then one end.
    void begin_file(const std::string& device_path, const std::string& backup_path);
    void send_file_data(const char* data, std::size_t size);
    void end_file();
    void end_file_with_error(const std::string& text);  // the phone could not read the file

    // --- DLMessageDownloadFiles ---
    // Asks for `files` (backup path -> where to store it here); returns the backup
    // paths the host delivered whole. Never throws for files the host lacks.
    std::vector<std::string> download(const std::map<std::string, std::filesystem::path>& files, double progress);
    // The host's answer to a download request: its file stream, then its status.
    // Files named in `files` are stored there, the others read and dropped. Returns
    // every path the host delivered whole.
    std::vector<std::string> receive_download(const std::map<std::string, std::filesystem::path>& files);

    // --- raw access, for backup scripts ---
    // A property list exactly as given (binary or XML) behind its length; waits
    // latency_ms first, as every message does.
    void send_framed_bytes(const std::string& plist);
    void send_raw(const std::string& bytes);
    // Waits `ms`; throws ConnectionClosed as soon as the host goes away meanwhile.
    void pause(double ms);
    // Shuts the connection down both ways: the host sees it close.
    void shut_down();

private:
    void wait_latency();
    void send_name(const std::string& name);
    std::uint32_t recv_u32();

    Simulator& sim_;
    Phone& phone_;
    int fd_;
};

// Small plist helpers for DeviceLink arrays.
Plist new_array();
void append_string(plist_t array, const std::string& value);
std::string array_string(plist_t array, std::uint32_t index);

}  // namespace velmora::phonesim
