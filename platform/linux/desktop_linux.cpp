// Desktop hand-offs on Linux: xdg-open for folders, files and links; the
// freedesktop FileManager1 D-Bus interface to select a file where the desktop has it.
#include "platform/desktop.h"

#include <cctype>
#include <chrono>
#include <cstring>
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

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw Failure("OSError", "no program given");
    // Collected whenever it ends, so it never lingers as a zombie.
    ChildProcess::start(argv, ProcessOptions{})->detach();
}

void show_folder(const std::filesystem::path& folder) { spawn_detached({"xdg-open", folder.string()}); }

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

void open_with_default_app(const std::filesystem::path& file) { spawn_detached({"xdg-open", file.string()}); }

void open_url(const std::string& url) { spawn_detached({"xdg-open", url}); }

std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

}  // namespace velmora::platform
