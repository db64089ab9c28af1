// The deletion step of a photo backup with `delete_after`: frees the phone of every
// item all of whose files have a copy on the PC that is proven and on the disk.
//
// Proof goes beyond a size check: a copy's content is hashed again and compared
// with the hash recorded while it was copied, or, recorded without one, compared
// with the phone file itself. The phone's albums are listed once more, so a file
// the scan never saw (its stat failed, or it arrived since) keeps its whole item.
// Every copy relied on, and its folder, is flushed to the disk before the first item
// goes to the deletion channel.
//
// Runs on the backup run thread, with the run's open file service.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/failure.h"
#include "platform/fs.h"
#include "velmora/backend/backend.h"
#include "velmora/backend/photo_copy.h"
#include "velmora/manifest.h"
#include "velmora/ptp/ptp.h"
#include "velmora/content_hash.h"

namespace velmora::backend {

namespace fs = std::filesystem;

namespace {

const char* const DCIM = "/DCIM";

void report(const ProgressCallback& progress, std::optional<double> pct, const std::string& message,
            const ProgressStats& stats = {}) {
    if (progress) progress(pct, message, stats);
}

std::string folder_of(const std::string& dev_path) { return dev_path.substr(0, dev_path.rfind('/')); }

// Stems in the order first met, each with its files.
template <typename T>
struct ByStem {
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<T>> files;
    void add(const std::string& stem, T item) {
        auto [it, added] = files.try_emplace(stem);
        if (added) order.push_back(stem);
        it->second.push_back(std::move(item));
    }
    std::size_t count(const std::string& stem) const {
        auto it = files.find(stem);
        return it == files.end() ? 0 : it->second.size();
    }
};

struct Rejected {
    std::string why;  // empty: unusable without a warning (missing, another size)
};

// Whether `copy` holds its phone file's own content; nullopt when it does.
std::optional<Rejected> prove(const DeletionRequest& r, const VerifiedCopy& copy, detail::ChunkBuffers& buffers) {
    std::error_code ec;
    auto st = fs::symlink_status(copy.out_path, ec);
    if (ec || !fs::is_regular_file(st)) return Rejected{};
    auto size = fs::file_size(copy.out_path, ec);
    if (ec || size != static_cast<std::uintmax_t>(copy.size)) return Rejected{};

    const manifest::ManifestEntry* entry = manifest::load(r.udid).find(copy.dev_path);
    try {
        if (entry && entry->size == copy.size && !entry->xxh128.empty()) {
            if (content_hash_file(copy.out_path) == entry->xxh128) return std::nullopt;
            return Rejected{"does not match what was copied from the iPhone"};
        }
        // Recorded without a hash: compare with the phone file once more.
        if (detail::same_content(r.afc, ScannedFile{copy.dev_path, {}, copy.size, {}}, copy.out_path, buffers, {}))
            return std::nullopt;
        return Rejected{"could not be matched with the file on the iPhone"};
    } catch (const std::exception& e) {
        return Rejected{std::string("could not be checked: ") + e.what()};
    }
}

// Stems (as the library compares them) of files in the phone's albums now that
// are not among the scanned files of that stem. Throws when /DCIM cannot be listed.
std::unordered_set<std::string> unscanned_stems(device::AfcClient& afc, const std::unordered_set<std::string>& folds,
                                                const std::unordered_set<std::string>& scanned) {
    std::unordered_set<std::string> found;
    for (const auto& album : afc.list(DCIM)) {
        std::string folder = std::string(DCIM) + "/" + album;
        std::vector<std::string> names;
        try {
            names = afc.list(folder);
        } catch (const std::exception&) {
            continue;  // a file, not an album
        }
        for (const auto& name : names) {
            std::string fold = ptp::file_stem(name);
            if (folds.count(fold) && !scanned.count(folder + "/" + name)) found.insert(fold);
        }
    }
    return found;
}

}  // namespace

DeletionOutcome run_deletion_step(const DeletionRequest& r) {
    DeletionOutcome out;

    // 1. Phone files by stem.
    ByStem<const ScannedFile*> phone;
    for (const auto& f : r.selected) phone.add(_stem(f.rel), &f);

    // 2. Re-check every verified copy.
    ByStem<const VerifiedCopy*> saved;
    detail::ChunkBuffers buffers;
    for (const auto& copy : r.verified) {
        if (r.should_stop && r.should_stop()) return out;
        auto rejected = prove(r, copy, buffers);
        if (!rejected) {
            saved.add(_stem(copy.dev_path), &copy);
        } else if (!rejected->why.empty()) {
            report(r.progress, std::nullopt,
                   "    Keeping " + copy.dev_path + " on the iPhone - its copy " + copy.out_path.string() + " " +
                       rejected->why + ".",
                   with_kind("warn"));
        }
    }

    // 3. Ready stems and the partial count.
    std::vector<std::string> ready;
    std::int64_t partial = 0;
    for (const auto& stem : phone.order) {
        std::size_t have = saved.count(stem);
        if (have == phone.count(stem)) ready.push_back(stem);
        else if (have > 0) ++partial;
    }

    // The library deletes by name: a file of a ready item's name that the scan did
    // not see keeps the item.
    if (!ready.empty()) {
        std::unordered_set<std::string> folds, scanned;
        for (const auto& stem : ready) folds.insert(ptp::fold(stem));
        for (const auto& f : r.selected) scanned.insert(f.dev_path);
        std::unordered_set<std::string> unseen;
        try {
            unseen = unscanned_stems(r.afc, folds, scanned);
        } catch (const std::exception&) {
            unseen = folds;  // cannot look again: nothing is proven alone
        }
        // Two of our stems that the library takes for one name go together or not at all.
        std::unordered_map<std::string, int> per_fold;
        for (const auto& stem : phone.order) ++per_fold[ptp::fold(stem)];
        std::vector<std::string> kept_ready;
        for (const auto& stem : ready) {
            std::string fold = ptp::fold(stem);
            if (unseen.count(fold) || per_fold[fold] > 1) ++partial;
            else kept_ready.push_back(stem);
        }
        ready.swap(kept_ready);
    }

    // Every copy relied on reaches the disk before anything leaves the phone.
    if (!ready.empty()) {
        std::set<fs::path> folders;
        std::vector<std::string> durable;
        for (const auto& stem : ready) {
            bool ok = true;
            for (const VerifiedCopy* copy : saved.files[stem]) {
                try {
                    platform::flush_to_disk(copy->out_path);
                    folders.insert(copy->out_path.parent_path());
                } catch (const std::exception& e) {
                    ok = false;
                    report(r.progress, std::nullopt,
                           "    Keeping " + copy->dev_path + " on the iPhone - its copy " + copy->out_path.string() +
                               " could not be flushed to the disk: " + e.what(),
                           with_kind("warn"));
                }
            }
            if (ok) durable.push_back(stem);
            else ++partial;
        }
        for (const auto& folder : folders) {
            try {
                platform::flush_to_disk(folder);
            } catch (const std::exception& e) {
                report(r.progress, std::nullopt,
                       "    Keeping every photo on the iPhone - the folder " + folder.string() +
                           " could not be flushed to the disk: " + e.what(),
                       with_kind("warn"));
                partial += static_cast<std::int64_t>(durable.size());
                durable.clear();
                break;
            }
        }
        ready.swap(durable);
    }

    // 4.
    if (partial > 0)
        report(r.progress, std::nullopt,
               "    Keeping " + std::to_string(partial) +
                   " item(s) on the iPhone - not every file of them is backed up yet.",
               with_kind("warn"));

    // 5.
    if (ready.empty()) {
        report(r.progress, 90.0, "Nothing is fully verified yet - keeping every photo on the iPhone.",
               with_kind("warn"));
        return out;
    }

    // 6.
    report(r.progress, 90.0,
           "Copy verified. Removing " + std::to_string(ready.size()) + " item(s) from the iPhone's photo library...",
           with_kind("trash"));
    ptp::DeleteResult result = ptp::delete_many(ready, r.progress, r.should_stop);

    // The channel answers in its own spelling of a stem; only ready items are ours to touch.
    std::unordered_map<std::string, std::string> ready_by_fold;
    for (const auto& stem : ready) ready_by_fold.emplace(ptp::fold(stem), stem);

    // 7. A GONE item with files in several albums is confirmed here too: a file of
    // it left in an album the channel never searched means it is still there.
    std::int64_t still = static_cast<std::int64_t>(result.still.size());
    std::int64_t gone = 0;
    for (const auto& answer : result.gone) {
        auto it = ready_by_fold.find(ptp::fold(answer));
        bool left = false;
        if (it != ready_by_fold.end()) {
            const auto& files = phone.files[it->second];
            bool several = std::any_of(files.begin(), files.end(), [&](const ScannedFile* f) {
                return folder_of(f->dev_path) != folder_of(files.front()->dev_path);
            });
            for (const ScannedFile* f : files) {
                if (!several || left) break;
                try {
                    r.afc.stat(f->dev_path);
                    left = true;
                } catch (const std::exception&) {
                }
            }
        }
        if (left) {
            ++still;
            report(r.progress, std::nullopt, "    iPhone kept " + answer + " (delete refused)", with_kind("warn"));
        } else {
            ++gone;
        }
    }
    out.deleted = gone;
    out.kept = still + static_cast<std::int64_t>(result.failed.size()) + partial;

    // 8. Items the library view did not show: their files through the file service.
    std::vector<std::string> leftovers;
    std::unordered_set<std::string> seen;
    for (const auto& answer : result.notfound) {
        auto it = ready_by_fold.find(ptp::fold(answer));
        if (it != ready_by_fold.end() && seen.insert(it->second).second) leftovers.push_back(it->second);
    }
    if (!leftovers.empty()) {
        report(r.progress, std::nullopt,
               "    " + std::to_string(leftovers.size()) +
                   " item(s) not in the photo library - removing their files directly.");
        for (const auto& stem : leftovers) {
            for (const ScannedFile* f : phone.files[stem]) {
                try {
                    r.afc.remove(f->dev_path);
                    ++out.deleted;
                } catch (const std::exception& e) {
                    ++out.kept;
                    report(r.progress, std::nullopt, "    Could not delete " + f->dev_path + ": " + e.what(),
                           with_kind("warn"));
                }
            }
        }
    }

    // 9.
    ProgressStats end;
    end.items_done = end.items_total = end.found = r.total;
    report(r.progress, 100.0, "", end);
    return out;
}

}  // namespace velmora::backend
