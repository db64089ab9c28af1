// velmora-ptp-delete [--settle-ms N] NAMES_FILE
// Removes the photo-library items whose stems NAMES_FILE lists from the connected
// iPhone over the picture-transfer protocol, and reports in the deletion channel's
// protocol on standard output, one line as each step happens. VELMORA_DELETE_UDID
// names the phone; without it, the only phone attached is used.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tools/ptp-delete/delete_run.h"
#include "velmora/photo_removal/photo_removal.h"
#include "tools/ptp-delete/gphoto_library.h"

int main(int argc, char** argv) {
    std::chrono::milliseconds settle(3000);
    int i = 1;
    if (argc == 4 && std::string(argv[1]) == "--settle-ms") {
        settle = std::chrono::milliseconds(std::atol(argv[2]));
        i = 3;
    }
    if (argc - i != 1) {
        std::fprintf(stderr, "usage: velmora-ptp-delete [--settle-ms N] NAMES_FILE\n");
        return 2;
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "velmora-ptp-delete: cannot read %s\n", argv[i]);
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();

    std::optional<std::string> udid;  // unset when the tool is run by hand
    if (const char* value = std::getenv(velmora::photo_removal::UDID_ENV); value && *value) udid = value;
    velmora::ptp_delete::GphotoLibrary library(udid);
    auto say = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    return velmora::ptp_delete::delete_run(text.str(), library, say, settle);
}
