// The search and confirmation of one batch. A stem leaves the wanted set at its
// first successful delete; the rest of its files in that album are removed with it
// (a library that drops the whole item has already done so). The confirmation
// lists afresh every album where a wanted or deleted stem was seen, so a stem with
// files in two albums comes back STILL while one of them is left.
#include "tools/ptp-delete/delete_run.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "velmora/ptp/ptp.h"

namespace velmora::ptp_delete {

namespace {

std::vector<std::string> read_stems(const std::string& text) {
    std::vector<std::string> stems;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        auto first = line.find_first_not_of(" \t\r\v\f");
        if (first != std::string::npos) {
            auto last = line.find_last_not_of(" \t\r\v\f");
            stems.push_back(ptp::fold(line.substr(first, last - first + 1)));
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return ptp::_distinct_stems(stems);
}

}  // namespace

int delete_run(const std::string& names_text, PhotoLibrary& library, const Say& say,
               std::chrono::milliseconds settle) {
    std::vector<std::string> order = read_stems(names_text);
    std::unordered_set<std::string> wanted(order.begin(), order.end());
    say("TARGETS " + std::to_string(wanted.size()));

    std::vector<std::string> albums;
    try {
        library.open();
        albums = library.albums();
    } catch (const Unavailable& u) {
        say("ERROR " + u.reason);
        return 1;
    }
    std::sort(albums.begin(), albums.end(), std::greater<>());

    std::vector<std::string> deleted;
    std::unordered_set<std::string> deleted_set;
    std::set<std::string> seen_in;
    std::size_t k = 0;
    for (const auto& album : albums) {
        if (wanted.empty()) break;
        ++k;
        say("SCAN " + album + " " + std::to_string(k) + "/" + std::to_string(albums.size()));
        std::vector<std::string> files;
        try {
            files = library.files(album);
        } catch (const std::exception&) {
            continue;  // an album that cannot be listed holds nothing we can delete
        }
        for (const auto& name : files) {
            std::string stem = ptp::file_stem(name);
            if (deleted_set.count(stem)) {
                seen_in.insert(album);
                continue;
            }
            if (!wanted.count(stem)) continue;
            seen_in.insert(album);
            try {
                library.remove(album, name);
            } catch (const std::exception& e) {
                say("FAIL " + name + " " + e.what());
                continue;
            }
            wanted.erase(stem);
            deleted_set.insert(stem);
            deleted.push_back(stem);
            say("SENT " + name);
            for (const auto& other : files) {
                if (other == name || ptp::file_stem(other) != stem) continue;
                try {
                    library.remove(album, other);
                } catch (const std::exception&) {
                    // Gone with its item already, or refused: the confirmation tells.
                }
            }
        }
    }

    if (!deleted.empty()) {
        std::this_thread::sleep_for(settle);
        std::unordered_set<std::string> marked;
        std::vector<std::string> now;
        try {
            library.refresh();
            now = library.albums();
        } catch (...) {
            // The phone cannot be listed again: nothing is proven gone.
            marked = deleted_set;
        }
        for (const auto& album : now) {
            if (!seen_in.count(album)) continue;
            try {
                for (const auto& name : library.files(album)) {
                    std::string stem = ptp::file_stem(name);
                    if (deleted_set.count(stem)) marked.insert(stem);
                }
            } catch (...) {
                marked = deleted_set;
            }
        }
        for (const auto& stem : deleted) say((marked.count(stem) ? "STILL " : "GONE ") + stem);
    }
    for (const auto& stem : order)
        if (wanted.count(stem)) say("NOTFOUND " + stem);
    say("DONE");
    return 0;
}

}  // namespace velmora::ptp_delete
