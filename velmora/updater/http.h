#pragma once
// One HTTP GET over libcurl for the updater: HTTPS only, TLS verified against the
// system's trust store (or only the configured CA file), redirects followed here one
// by one (each must be HTTPS and pass the request's own test), a network time-out
// for connecting and for each silence, an optional deadline for the whole request
// and an optional lowest speed, and the body handed over piece by piece. Internal
// to the updater; safe from any thread (each call has its own handle).
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater::http {

// A network failure, a non-success status, a time-out: `what()` is the failure's text.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the receiver answers for each piece of body.
enum class Take { more, enough };

struct Get {
    std::string url;
    std::vector<std::string> headers;   // "Name: value"
    double timeout_seconds = 12;        // connecting, and each stretch without data
    double deadline_seconds = 0;        // the whole request, redirects included (0: none)
    // Fails a transfer that gets fewer than low_speed_bytes a second, on average over
    // low_speed_seconds; this takes the place of the silence rule (0: only a silence
    // of timeout_seconds fails).
    std::int64_t low_speed_bytes = 0;
    double low_speed_seconds = 0;
    std::size_t buffer_size = 0;        // bytes per body piece (0: libcurl's default)
    std::int64_t max_size = -1;         // refuse an announced length above this (-1: no limit)
    std::string ca_file;                // trust only this file's CAs when not empty
    // Asked before a redirect is followed, with the absolute address it leads to;
    // throws to refuse it. Redirects to anything but HTTPS are refused before this.
    std::function<void(const std::string& url)> check_redirect;
    // Called with the announced Content-Length (-1 when none) before the first piece.
    std::function<void(std::int64_t content_length)> on_start;
    // Each piece of body; answering `enough` ends the transfer without a failure.
    std::function<Take(std::string_view piece)> on_data;
    // Asked between pieces and while waiting; true ends the transfer with Stopped.
    std::function<bool()> should_stop;
};

// The transfer ended because should_stop answered true.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("stopped") {}
};

// The server announced more than Get::max_size.
class TooLarge : public std::runtime_error {
public:
    TooLarge() : std::runtime_error("too large") {}
};

// Runs the request to its end. Exceptions thrown by the callbacks pass through.
void get(const Get& request);

}  // namespace velmora::updater::http
