// Desktop hand-offs on Linux: xdg-open for folders, files and links; the
// freedesktop FileManager1 D-Bus interface to select a file where the desktop has it.
#include "platform/desktop.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/failure.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

// Runs a program to its end (at most `limit`), returning its exit status or -1.
int run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    // The child must not write into our terminal or hold our pipes open.
    auto child = ChildProcess::start(argv, ProcessOptions{});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (child->running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            child->kill();
            child->wait();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int code = child->wait();
    return code < 0 ? -1 : code;
}

std::string file_uri(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || std::strchr("/-_.~", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// How long an opener may take to say whether it found a handler. Openers hand the
// path over and end at once; one that is still running after this is taken to be
// the application itself (some desktops run it in the foreground).
constexpr std::chrono::seconds OPENER_LIMIT{10};

// Runs xdg-open on `target` and waits for its verdict: an exit status other than 0
// (no handler, the action failed) is a failure with a readable message.
void open_with_opener(const std::string& target) {
    // The opener may turn out to be the application itself: it stays when we end.
    ProcessOptions options;
    options.ends_with_app = false;
    auto opener = ChildProcess::start({"xdg-open", target}, options);
    std::optional<int> code = opener->wait_for(OPENER_LIMIT);
    if (!code) {
        opener->detach();  // still busy: taken as the application itself
        return;
    }
    if (*code == 0) return;
    std::string why;
    if (*code > 128) why = "the opener ended abnormally";
    else if (*code == 3 || *code == 4)
        why = "no application could open it (xdg-open exit status " + std::to_string(*code) + ")";
    else why = "xdg-open failed with exit status " + std::to_string(*code);
    throw os_failure(why, 0);
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw os_failure("no program given", 0);
    // Collected whenever it ends, so it never lingers as a zombie; it outlives us (the
    // installer hand-off waits for our end).
    ProcessOptions options;
    options.ends_with_app = false;
    ChildProcess::start(argv, options)->detach();
}

void show_folder(const std::filesystem::path& folder) { open_with_opener(folder.string()); }

void show_file_selected(const std::filesystem::path& file) {
    int rc = -1;
    try {
        rc = run_and_wait({"dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                           "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(file), "string:"},
                          std::chrono::seconds(3));
    } catch (const Failure&) {
        rc = -1;
    }
    if (rc != 0) show_folder(file.parent_path());
}

void open_with_default_app(const std::filesystem::path& file) { open_with_opener(file.string()); }

void open_url(const std::string& url) { open_with_opener(url); }

std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

}  // namespace velmora::platform
