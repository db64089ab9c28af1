/*
 * Builds the file list that the later selection and copying work from. The link's own file service
 * and any extra connections go to one overlapped walk, whose folder callback sorts each file into
 * described or unreadable and reports the running count. A stop leaves the walk as an exception,
 * so no partial list is returned.
 */
#include "velmora/backend/photo_scan.h"

#include <memory>

#include "velmora/errors.h"

namespace velmora::backend::detail {

namespace {

const char* const DCIM = "/DCIM";

void report(const ProgressCallback& progress, const std::string& message, ProgressStats stats = {}) {
    stats.icon = LogIcon::spin;  // every line of the scan is the scan going on
    if (progress) progress(0.0, message, stats);
}

// Up to `count` more file-service connections; the first refusal ends the asking.
std::vector<std::unique_ptr<device::AfcClient>> more_connections(PhoneLink& link, int count) {
    std::vector<std::unique_ptr<device::AfcClient>> more;
    for (int i = 0; i < count; ++i) {
        try {
            more.push_back(link.lockdown().start_afc());
        } catch (const std::exception&) {
            break;  // the phone takes no more: the scan makes do with those it has
        }
    }
    return more;
}

}  // namespace

Scan scan(PhoneLink& link, const ProgressCallback& progress, const StopPredicate& should_stop, int connections) {
    report(progress, "Scanning camera roll on the iPhone...");
    // Asked for before the extra connections: a reopening inside lockdown() would replace the
    // client this reference points to.
    device::AfcClient& afc = link.afc();
    auto more = more_connections(link, connections - 1);
    // Borrowed pointers: `more` owns the connections and must outlive the walk.
    std::vector<device::AfcClient*> helpers;
    for (auto& c : more) helpers.push_back(c.get());

    Scan out;
    std::vector<ScannedFile>& files = out.files;
    const std::string prefix = std::string(DCIM) + "/";
    device::walk_overlapped(afc, helpers, DCIM, [&](const device::WalkFolder& folder) {
        if (should_stop && should_stop()) throw BackupCancelled();
        std::string base = folder.path;
        while (!base.empty() && base.back() == '/') base.pop_back();
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            ScannedFile file;
            file.dev_path = base + "/" + folder.files[i];
            // "/DCIM/100APPLE/IMG_1.JPG" gives "100APPLE/IMG_1.JPG"; a path outside the prefix
            // keeps only its file name.
            file.rel = file.dev_path.compare(0, prefix.size(), prefix) == 0 ? file.dev_path.substr(prefix.size())
                                                                             : folder.files[i];
            const std::optional<device::FileStat>& st = folder.file_stats[i];
            if (!st) {
                out.unreadable.push_back(file.rel);
                continue;
            }
            file.size = st->st_size;
            file.mtime = st->st_mtime;
            // Kept in nanoseconds because as_scanned later compares them for equality to detect a
            // file that changed after the scan.
            file.times = {st->st_mtime_ns, st->st_birthtime_ns};
            files.push_back(std::move(file));
        }
        ProgressStats stats;
        // Unreadable files are not in this count.
        stats.found = static_cast<std::int64_t>(files.size());
        report(progress, "Scanning... " + std::to_string(files.size()) + " photos/videos found", stats);
    });
    return out;
}

}  // namespace velmora::backend::detail
