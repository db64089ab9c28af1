// The search and confirmation of one batch. A stem leaves the wanted set at its
// first successful delete; the rest of its files in that album are removed with it
// (a library that drops the whole item has already done so). The confirmation
// lists afresh every album where a wanted or deleted stem was seen, so a stem with
// files in two albums comes back STILL while one of them is left.
#include "tools/ptp-delete/delete_run.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "velmora/photo_removal/photo_removal.h"

namespace velmora::ptp_delete {

namespace {

// The serial or UDID as compared: without '-', ASCII lower-cased.
std::string device_id(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '-') continue;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

std::vector<std::string> wanted_stems(const std::string& names_text) {
    std::vector<std::string> stems;
    std::size_t start = 0;
    while (start < names_text.size()) {
        auto nl = names_text.find('\n', start);
        std::size_t end = nl == std::string::npos ? names_text.size() : nl;
        // Only the CR of a CRLF belongs to the line end; one anywhere else is part of the name.
        if (nl != std::string::npos && end > start && names_text[end - 1] == '\r') --end;
        if (end > start) stems.push_back(photo_removal::fold(std::string_view(names_text).substr(start, end - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return photo_removal::_distinct_stems(stems);
}

bool looks_like_phone(const CameraSeen& camera) {
    std::string shown = photo_removal::fold(camera.model + " " + camera.port);
    return shown.find("iphone") != std::string::npos || shown.find("apple") != std::string::npos;
}

std::size_t choose_camera(const std::vector<CameraSeen>& cameras, const std::optional<std::string>& udid) {
    const std::string wanted = udid ? device_id(*udid) : std::string();
    std::vector<std::size_t> chosen;
    bool refused = false;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const CameraSeen& camera = cameras[i];
        if (!looks_like_phone(camera)) continue;
        refused = refused || camera.refused;
        // A camera without a serial is never the phone of a UDID, whatever that UDID is.
        std::string id = device_id(camera.serial);
        if (!udid || (!id.empty() && id == wanted)) chosen.push_back(i);
    }
    if (chosen.size() > 1) throw Unavailable{"several-devices"};
    if (chosen.empty()) throw Unavailable{udid && refused ? "no-access" : "no-device"};
    return chosen.front();
}

int delete_run(const std::string& names_text, PhotoLibrary& library, const Say& say,
               std::chrono::milliseconds settle) {
    std::vector<std::string> order = wanted_stems(names_text);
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
            std::string stem = photo_removal::file_stem(name);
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
                if (other == name || photo_removal::file_stem(other) != stem) continue;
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
                    std::string stem = photo_removal::file_stem(name);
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
