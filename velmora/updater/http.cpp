#include "velmora/updater/http.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

namespace velmora::updater::http {
namespace {

struct Transfer {
    const Get& request;
    CURL* handle;
    bool started = false;
    bool enough = false;
    bool stopped = false;
    std::exception_ptr failure;
};

void start_once(Transfer& t) {
    if (t.started) return;
    t.started = true;
    if (!t.request.on_start) return;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    t.request.on_start(static_cast<std::int64_t>(length));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    try {
        if (t.request.should_stop && t.request.should_stop()) {
            t.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        start_once(t);
        if (t.request.on_data && t.request.on_data(std::string_view(data, bytes)) == Take::enough) {
            t.enough = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    } catch (...) {
        t.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called about once a second while waiting too, so a stop needs no data to arrive.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        if (t.request.should_stop && t.request.should_stop()) {
            t.stopped = true;
            return 1;
        }
    } catch (...) {
        t.failure = std::current_exception();
        return 1;
    }
    return 0;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void get(const Get& request) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw Failure("could not start a network request");
    CURL* h = handle.get();
    Transfer transfer{request, h, false, false, false, {}};
    char error[CURL_ERROR_SIZE] = {};

    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

    long timeout = static_cast<long>(request.timeout_seconds + 0.5);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.schemes.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.schemes.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    // "Silence" is less than one byte per second for the whole time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (request.buffer_size) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
    if (request.max_size >= 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(h);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stopped) throw Stopped();
    if (transfer.enough) return;
    if (rc == CURLE_FILESIZE_EXCEEDED) throw TooLarge();
    if (rc != CURLE_OK) throw Failure(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw Failure("HTTP status " + std::to_string(status));
    start_once(transfer);
}

}  // namespace velmora::updater::http
