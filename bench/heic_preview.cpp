// HEIC previews as the messages export makes them, each photo decoded by
// velmora-heic-preview in a process of its own, two at a time, side by side with
// decoding the same photos one after another inside this process (what the export
// would do without the child processes). Prints its figures; asserts nothing.
//
//   velmora-bench-heic_preview [--photos N] [--width W] [--height H] [--photo FILE]
//
// The photo is made with libheif's encoder (flat colours, quick to decode) unless
// --photo names a real one.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <string>

#include "tests/support/export_fixture.h"
#include "tests/support/temp_dir.h"
#include "velmora/messages_export/heic_preview.h"

namespace mx = velmora::messages_export::detail;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds, user and system, of this process and of its ended children together:
// the figure a shared machine disturbs least.
double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int photos = 20, width = 4032, height = 3024;
    std::string photo_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
        if (a == "--photos") photos = std::max(1, next());
        else if (a == "--width") width = std::max(16, next());
        else if (a == "--height") height = std::max(16, next());
        else if (a == "--photo" && i + 1 < argc) photo_file = argv[++i];
        else {
            std::cerr << "usage: velmora-bench-heic_preview [--photos N] [--width W] [--height H] [--photo FILE]\n";
            return 2;
        }
    }
    std::optional<std::filesystem::path> tool = mx::find_preview_tool();
    if (!tool) {
        std::cerr << mx::PREVIEW_TOOL << " is not beside this program\n";
        return 1;
    }
    const std::string heic =
        photo_file.empty() ? velmora::testing::make_heic(width, height) : velmora::testing::read_file(photo_file);

    struct Figures {
        double wall = 0, cpu = 0;
        int made = 0;
    };
    Figures here;
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    for (int i = 0; i < photos; ++i) here.made += mx::heic_preview_jpeg(heic).has_value();
    here.wall = seconds_since(t0);
    here.cpu = cpu_seconds() - c0;

    // As the export runs the tool: `at_once` photos in flight, each in a process of its own.
    auto in_children = [&](std::size_t at_once) {
        Figures f;
        auto start = Clock::now();
        double cpu_start = cpu_seconds();
        std::deque<std::future<std::optional<std::string>>> running;
        for (int i = 0; i < photos || !running.empty();) {
            if (i < photos && running.size() < at_once) {
                running.push_back(std::async(std::launch::async, [&] { return mx::preview_in_child(*tool, heic); }));
                ++i;
                continue;
            }
            f.made += running.front().get().has_value();
            running.pop_front();
        }
        f.wall = seconds_since(start);
        f.cpu = cpu_seconds() - cpu_start;
        return f;
    };
    Figures one = in_children(1);
    Figures two = in_children(2);
    auto print = [&](const char* how, const Figures& f) {
        std::printf("%-36s %6.2f s, %5.0f ms a photo, CPU %5.0f ms a photo, %d previews\n", how, f.wall,
                    1000.0 * f.wall / photos, 1000.0 * f.cpu / photos, f.made);
    };

    std::printf("%d HEIC photos: %s (%.0f KB)\n", photos,
                photo_file.empty() ? (std::to_string(width) + "x" + std::to_string(height) + ", flat colours").c_str()
                                   : photo_file.c_str(),
                double(heic.size()) / 1024.0);
    print("in this process, one at a time:", here);
    print("in child processes, one at a time:", one);
    print("in child processes, two at once:", two);
    std::printf("(two at once is how the export runs them)\n");
    return here.made == photos && one.made == photos && two.made == photos ? 0 : 1;
}
