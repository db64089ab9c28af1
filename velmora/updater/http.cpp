/*
 * Runs one HTTPS GET over libcurl and follows redirects itself, one curl_easy_perform per address
 * on the same handle. While a transfer runs, libcurl calls back for body data and for progress;
 * the callbacks hand data to the caller and, when they abort, note the reason in a shared
 * Transfer. Once libcurl returns, get reads those notes and turns them into a normal return or an
 * exception. The request's own callbacks therefore run on the thread that called get, before it
 * returns.
 */
#include "velmora/updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "velmora/format.h"

namespace velmora::updater::http {
namespace {

constexpr int MAX_REDIRECTS = 10;

using Clock = std::chrono::steady_clock;

// State shared by get and the two libcurl callbacks. answer_seen and redirect belong to one answer
// and are reset before each request; the other fields last for the whole call.
struct Transfer {
    const Get& request;
    CURL* handle;
    Clock::time_point deadline = Clock::time_point::max();  // of the whole request, redirects included
    bool past_deadline = false;
    bool started = false;
    bool answer_seen = false;  // the current answer's status was looked at
    bool redirect = false;     // the current answer sends us elsewhere; its body is dropped
    bool enough = false;
    bool stopped = false;
    std::exception_ptr failure = nullptr;
};

// Where a 3xx answer sends us (absolute); empty for any other answer.
std::string redirect_target(CURL* handle) {
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399) return {};
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return {};
    // The text belongs to the handle, so it is copied before the next transfer can replace it.
    return location;
}

bool is_https(const std::string& url) {
    bool https = false;
    if (CURLU* parsed = curl_url()) {
        char* scheme = nullptr;
        // Schemes libcurl does not support are let through the parser, so the comparison below
        // decides; an address that cannot be parsed counts as not HTTPS.
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
            https = curl_strequal(scheme, "https") != 0;
        curl_free(scheme);
        curl_url_cleanup(parsed);
    }
    return https;
}

// Whole numbers are shown without decimals, others with one: 30 asks for none, 2.5 for one.
std::string seconds_text(double seconds) {
    return format::fixed(seconds, seconds == std::floor(seconds) ? 0 : 1);
}

// Reached from the first body piece of the final answer, or from the end of get when the body was
// empty. on_start thus runs at most once, before on_data, and gets -1 when the length is unknown.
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
        if (!t.answer_seen) {
            t.answer_seen = true;
            // The headers are complete before body data arrives, so the status can already be read
            // here.
            t.redirect = !redirect_target(t.handle).empty();
        }
        // Claiming the bytes as consumed lets the transfer finish normally, so get can go on to
        // the next address.
        if (t.redirect) return bytes;
        start_once(t);
        if (t.request.on_data && t.request.on_data(std::string_view(data, bytes)) == Take::enough) {
            t.enough = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    } catch (...) {
        // An exception must not unwind through libcurl's C code, so it is kept here and rethrown
        // by get.
        t.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called about once a second while waiting too, so neither a stop nor the deadline
// needs data to arrive.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (Clock::now() >= t.deadline) {
        t.past_deadline = true;
        // A nonzero result makes libcurl abort the transfer.
        return 1;
    }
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
    // Threads that arrive together wait here until the one initialisation is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void get(const Get& request) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw Failure("could not start a network request");
    CURL* h = handle.get();
    Transfer transfer{.request = request, .handle = h};
    char error[CURL_ERROR_SIZE] = {};

    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    // libcurl keeps only a pointer to the list, so it must live until the last transfer has ended.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

    // Rounded to the nearest whole second: 2.5 becomes 3.
    long timeout = static_cast<long>(request.timeout_seconds + 0.5);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are followed below, where each new address can be refused.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // A status of 400 or above fails the transfer, so an error page does not reach on_data as if
    // it were the file.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    if (request.low_speed_bytes > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
        // Rounded up and at least 1, since a time of 0 would switch the speed check off: 0.2
        // becomes 1.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(request.low_speed_seconds))));
    } else {
        // "Silence" is less than one byte per second for the whole time-out.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        // The system's own trusted roots. libcurl over OpenSSL on Windows has no
        // certificate file of its own and reads the Windows store only when asked;
        // elsewhere the option changes nothing.
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    if (request.buffer_size) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
    // An announced length above the limit ends the transfer with CURLE_FILESIZE_EXCEEDED, which
    // becomes TooLarge below. A negative max_size sets no limit.
    if (request.max_size >= 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // libcurl calls on_progress only when this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    // Set once, before the loop, so redirects share it: with 10 seconds allowed, a first answer
    // that takes 4 leaves 6 for the rest.
    if (request.deadline_seconds > 0)
        transfer.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(request.deadline_seconds));
    const std::string past_deadline = "no complete answer within " + seconds_text(request.deadline_seconds) + " seconds";

    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        if (Clock::now() >= transfer.deadline) throw Failure(past_deadline);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        transfer.answer_seen = transfer.redirect = false;
        error[0] = '\0';

        CURLcode rc = curl_easy_perform(h);
        // An abort by a callback also makes rc an error, so the noted reasons must be looked at
        // before rc. Otherwise a stop would look like a network failure, and so would enough,
        // which is a success.
        if (transfer.failure) std::rethrow_exception(transfer.failure);
        if (transfer.stopped) throw Stopped();
        if (transfer.past_deadline) throw Failure(past_deadline);
        if (transfer.enough) return;
        if (rc == CURLE_FILESIZE_EXCEEDED) throw TooLarge();
        // The buffer holds the more detailed text but can be empty, in which case the general text
        // for the code is used.
        if (rc != CURLE_OK) throw Failure(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
        // Asked again here because a redirect without a body never reaches on_body.
        if (std::string next = redirect_target(h); !next.empty()) {
            // The count starts at 0, so ten redirects are followed and the eleventh is refused.
            if (redirects == MAX_REDIRECTS) throw Failure("too many redirects");
            // Comes before the caller's check, so check_redirect is only given HTTPS addresses; it
            // refuses one by throwing.
            if (!is_https(next)) throw Failure("refused a redirect to '" + next + "': only HTTPS is allowed");
            if (request.check_redirect) request.check_redirect(next);
            url = next;
            continue;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A 3xx answer that names no new address also ends here as a failure.
        if (status < 200 || status > 299) throw Failure("HTTP status " + std::to_string(status));
        start_once(transfer);
        return;
    }
}

}  // namespace velmora::updater::http
