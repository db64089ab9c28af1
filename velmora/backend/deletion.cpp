// The deletion step of a photo backup with `delete_after`: frees the phone of every
// item all of whose files have a copy on the PC that is proven and on the disk, and
// that the phone still holds as it was copied.
//
// Proof goes beyond a size check: a copy's content is hashed again and compared
// with the hash recorded while it was copied; a record without the hash or without
// the phone file's times is compared with the phone file itself. A copy proven
// wrong leaves the record (the item's copies elsewhere stay), so the next run
// copies the file again unless another copy stands for it. The phone's albums
// are listed once more, so a file the scan never saw (its stat failed, or it arrived
// since) keeps its whole item. Every copy relied on, and its folder, is flushed to
// the disk, and every file of every item is asked for again just before the first
// name goes to the deletion channel: a file changed since its copy keeps its item.
//
// What the channel answers is believed only as far as the phone confirms it: an item
// counts as deleted when none of its files is left. Every figure counts items.
//
// Runs on the backup run thread, with the run's open file service.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "velmora/device/afc_status.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "velmora/backend/backend.h"
#include "velmora/backend/photo_copy.h"
#include "velmora/content_hash.h"
#include "velmora/format.h"
#include "velmora/manifest.h"
#include "velmora/photo_removal/photo_removal.h"

namespace velmora::backend {

namespace fs = std::filesystem;

namespace {

const char* const DCIM = "/DCIM";

void report(const ProgressCallback& progress, std::optional<double> pct, const std::string& message,
            const ProgressStats& stats = {}) {
    if (progress) progress(pct, message, stats);
}

void warn(const DeletionRequest& r, const std::string& message) {
    report(r.progress, std::nullopt, message, with_icon(LogIcon::warn));
}

bool stop_requested(const DeletionRequest& r) { return r.should_stop && r.should_stop(); }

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
    std::string why;      // empty: unusable without a warning (missing, another size)
    bool wrong = false;   // the copy is proven not to hold the phone file: drop its record
};

// Whether `copy` holds its phone file's own content; nullopt when it does.
std::optional<Rejected> prove(const DeletionRequest& r, const VerifiedCopy& copy, const ScannedFile& phone_file,
                              detail::ChunkBuffers& buffers) {
    std::error_code ec;
    auto st = fs::symlink_status(copy.out_path, ec);
    if (ec || !fs::is_regular_file(st)) return Rejected{};
    auto size = fs::file_size(copy.out_path, ec);
    if (ec || size != static_cast<std::uintmax_t>(copy.size)) return Rejected{};

    const std::optional<manifest::ManifestEntry> item = r.manifest.find(copy.dev_path);
    const manifest::ManifestEntry* entry = item ? manifest::copy_at(*item, copy.out_path.string()) : nullptr;
    try {
        // The hash proves the copy holds what was read; the times recorded with it
        // prove that what was read is the file the phone holds now.
        if (entry && !entry->xxh128.empty() && entry->phone.recorded() &&
            manifest::describes(*entry, phone_file.size, phone_file.times)) {
            if (content_hash_file(copy.out_path) == entry->xxh128) return std::nullopt;
            return Rejected{"does not match what was copied from the iPhone", true};
        }
        // Anything less: compare with the phone file once more.
        switch (detail::compare_content(r.afc, phone_file, copy.out_path, buffers, {})) {
            case detail::Match::same: return std::nullopt;
            case detail::Match::different: return Rejected{"does not match the file on the iPhone", true};
            case detail::Match::unknown: return Rejected{"could not be matched with the file on the iPhone"};
        }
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
            std::string fold = photo_removal::file_stem(name);
            if (folds.count(fold) && !scanned.count(folder + "/" + name)) found.insert(fold);
        }
    }
    return found;
}

// What the phone says of one file now, against what the scan saw.
enum class Now { as_scanned, changed, gone, unknown };

Now ask_phone(device::AfcClient& afc, const ScannedFile& f) {
    try {
        return detail::as_scanned(afc.stat(f.dev_path), f) ? Now::as_scanned : Now::changed;
    } catch (const std::exception& e) {
        return device::afc_not_found(e) ? Now::gone : Now::unknown;
    }
}

std::string plural(std::size_t n, const std::string& one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// Why the channel removed nothing, and what the user can do about it.
std::string channel_trouble(const photo_removal::DeleteResult& result) {
    if (result.error == "several-devices") return "more than one iPhone is attached. Unplug the others and try again.";
    if (result.error == "no-access")
        return "the iPhone did not allow access to its photo library. Unlock it, tap Trust if it asks, and try "
               "again.";
    return "its photo library could not be reached. Unlock the iPhone, keep it plugged in, and try again.";
}

// Counts per item, as the summary shows them.
struct Tally {
    std::int64_t deleted = 0;
    std::int64_t kept = 0;
};

}  // namespace

DeletionOutcome run_deletion_step(const DeletionRequest& r) {
    DeletionOutcome out;
    Tally tally;
    std::size_t gone_meanwhile = 0;  // items the user deleted on the phone during the run

    // 1. Phone files by stem (folded as the library compares names).
    ByStem<const ScannedFile*> phone;
    std::unordered_map<std::string, const ScannedFile*> by_path;
    for (const auto& f : r.selected) {
        phone.add(detail::stem_of(f.rel), &f);
        by_path.emplace(f.dev_path, &f);
    }

    // 2. Re-check every verified copy.
    ByStem<const VerifiedCopy*> saved;
    detail::ChunkBuffers buffers;
    for (const auto& copy : r.verified) {
        if (stop_requested(r)) {
            out.stopped = true;
            return out;
        }
        auto scanned = by_path.find(copy.dev_path);
        if (scanned == by_path.end()) continue;
        auto rejected = prove(r, copy, *scanned->second, buffers);
        if (!rejected) {
            saved.add(detail::stem_of(copy.dev_path), &copy);
            continue;
        }
        // Only that copy: the item's copies elsewhere stay on record.
        if (rejected->wrong) r.manifest.forget_copy(copy.dev_path, copy.out_path.string());
        if (!rejected->why.empty())
            warn(r, "    Keeping " + copy.dev_path + " on the iPhone - its copy " + copy.out_path.string() + " " +
                        rejected->why + (rejected->wrong ? " - it will be copied again next time." : "."));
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
        for (const auto& stem : ready) folds.insert(stem);
        for (const auto& f : r.selected) scanned.insert(f.dev_path);
        std::unordered_set<std::string> unseen;
        try {
            unseen = unscanned_stems(r.afc, folds, scanned);
        } catch (const std::exception&) {
            unseen = folds;  // cannot look again: nothing is proven alone
        }
        std::vector<std::string> kept_ready;
        for (const auto& stem : ready) {
            if (unseen.count(stem)) ++partial;
            else kept_ready.push_back(stem);
        }
        ready.swap(kept_ready);
    }

    // The channel reads one name per line: a name it could read as another's stays.
    std::int64_t kept_before = 0;
    {
        std::vector<std::string> sendable;
        for (const auto& stem : ready) {
            if (photo_removal::stem_fits_names_file(stem)) {
                sendable.push_back(stem);
                continue;
            }
            ++kept_before;
            warn(r, "    Keeping " + phone.files[stem].front()->dev_path +
                        " on the iPhone - its name has blanks at an end or control characters, which the photo "
                        "library cannot be told exactly.");
        }
        ready.swap(sendable);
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
                    warn(r, "    Keeping " + copy->dev_path + " on the iPhone - its copy " + copy->out_path.string() +
                                " could not be flushed to the disk: " + e.what());
                }
            }
            if (ok) durable.push_back(stem);
            else ++partial;
        }
        for (const auto& folder : folders) {
            try {
                platform::flush_to_disk(folder);
            } catch (const std::exception& e) {
                warn(r, "    Keeping every photo on the iPhone - the folder " + folder.string() +
                            " could not be flushed to the disk: " + e.what());
                partial += static_cast<std::int64_t>(durable.size());
                durable.clear();
                break;
            }
        }
        ready.swap(durable);
    }

    // Immediately before sending: the phone must hold every file as it was copied.
    // A file deleted on the phone meanwhile leaves its item; an item with no file
    // left is gone already.
    {
        std::vector<std::string> unchanged;
        for (const auto& stem : ready) {
            if (stop_requested(r)) {
                out.stopped = true;
                out.kept = partial + kept_before;
                return out;
            }
            std::vector<const ScannedFile*> still_there;
            std::string trouble;
            for (const ScannedFile* f : phone.files[stem]) {
                Now now = ask_phone(r.afc, *f);
                if (now == Now::as_scanned) still_there.push_back(f);
                else if (now == Now::changed) trouble = f->dev_path + " changed on the iPhone since it was copied";
                else if (now == Now::unknown) trouble = "the iPhone would not describe " + f->dev_path + " again";
                if (!trouble.empty()) break;
            }
            if (!trouble.empty()) {
                ++kept_before;
                warn(r, "    Keeping " + stem + " on the iPhone - " + trouble + ".");
            } else if (still_there.empty()) {
                ++gone_meanwhile;
                report(r.progress, std::nullopt, "    " + stem + " was deleted on the iPhone meanwhile.");
            } else {
                phone.files[stem] = std::move(still_there);
                unchanged.push_back(stem);
            }
        }
        ready.swap(unchanged);
    }

    // 4.
    if (partial > 0)
        warn(r, "    Keeping " + format::counted(partial, "item", "items") +
                    " on the iPhone - not every file of them is backed up yet.");

    // 5.
    if (ready.empty()) {
        report(r.progress, 90.0, "Nothing is fully verified yet - keeping every photo on the iPhone.",
               with_icon(LogIcon::warn));
        out.kept = partial + kept_before;
        if (phone.order.size() > gone_meanwhile)
            out.not_freed = r.verified.empty()
                                ? "none of its items has a copy in this destination. Copy them here first, or "
                                  "choose the drive that holds their copies, then try again."
                                : "no copy could be proven to match the iPhone. See the activity log, then try again.";
        return out;
    }
    tally.kept = partial + kept_before;

    // 6.
    report(r.progress, 90.0,
           "Copy verified. Removing " + format::counted(static_cast<std::int64_t>(ready.size()), "item", "items") +
               " from the iPhone's photo library...",
           with_icon(LogIcon::trash));
    photo_removal::DeleteOptions options;
    options.udid = r.udid;
    photo_removal::DeleteResult result = photo_removal::delete_many(ready, r.progress, r.should_stop, options);

    // 7. Each item's first answer counts; answers for names never sent, and
    // repeated ones, change nothing.
    enum class Answer { none, gone, still, notfound };
    std::unordered_map<std::string, Answer> answer;
    for (const auto& stem : ready) answer.emplace(stem, Answer::none);
    auto take = [&](const std::vector<std::string>& stems, Answer a) {
        for (const auto& s : stems) {
            auto it = answer.find(photo_removal::fold(s));
            if (it != answer.end() && it->second == Answer::none) it->second = a;
        }
    };
    take(result.gone, Answer::gone);
    take(result.still, Answer::still);
    take(result.notfound, Answer::notfound);

    // Whatever it answered, the phone tells what is left of each item.
    std::vector<std::string> leftovers, unanswered;
    for (const auto& stem : ready) {
        const Answer a = answer[stem];
        if (a == Answer::notfound) {
            leftovers.push_back(stem);
            continue;
        }
        if (a == Answer::none) {
            unanswered.push_back(stem);
            continue;
        }
        const auto& files = phone.files[stem];
        std::size_t left = 0, unknown = 0;
        std::string left_names;
        for (const ScannedFile* f : files) {
            Now now = ask_phone(r.afc, *f);
            if (now == Now::gone) continue;
            if (now == Now::unknown) ++unknown;
            else {
                ++left;
                left_names += (left_names.empty() ? "" : ", ") + f->rel;
            }
        }
        if (left == 0 && unknown == 0) {
            ++tally.deleted;
        } else if (unknown > 0) {
            ++tally.kept;
            warn(r, "    Could not confirm that " + stem + " left the iPhone - it is not counted as deleted.");
        } else if (left == files.size()) {
            ++tally.kept;
            if (a == Answer::gone)
                warn(r, "    iPhone kept " + stem + " although the photo library said it was deleted.");
            else
                warn(r, "    iPhone kept " + stem + " (delete refused)");
        } else {
            ++tally.kept;
            warn(r, "    iPhone deleted only part of " + stem + " - " + plural(left, "file") + " still there (" +
                        left_names + ").");
        }
    }

    // 8. Items the library view did not show: their files through the file service,
    // unless the user stopped. Each file is asked for once more first.
    if (result.end == photo_removal::ChannelEnd::stopped) {
        tally.kept += static_cast<std::int64_t>(leftovers.size());
        leftovers.clear();
    }
    if (!leftovers.empty()) {
        report(r.progress, std::nullopt,
               "    " + format::counted(static_cast<std::int64_t>(leftovers.size()), "item", "items") +
                   " not in the photo library - removing their files directly.");
        for (const auto& stem : leftovers) {
            bool whole = true;
            for (const ScannedFile* f : phone.files[stem]) {
                Now now = ask_phone(r.afc, *f);
                if (now == Now::gone) continue;
                if (now != Now::as_scanned) {
                    whole = false;
                    warn(r, "    Keeping " + f->dev_path + " on the iPhone - it changed since it was copied.");
                    break;
                }
                try {
                    r.afc.remove(f->dev_path);
                } catch (const std::exception& e) {
                    whole = false;
                    warn(r, "    Could not delete " + f->dev_path + ": " + e.what());
                    break;
                }
            }
            if (whole) ++tally.deleted;
            else ++tally.kept;
        }
    }

    // Items the channel never answered for stay, and the user learns why.
    if (!unanswered.empty()) {
        tally.kept += static_cast<std::int64_t>(unanswered.size());
        std::string why;
        switch (result.end) {
            case photo_removal::ChannelEnd::stopped: why = "Stopped"; break;
            case photo_removal::ChannelEnd::silent:
                why = "The deletion helper gave no answer for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::minutes>(options.silence).count()) +
                      " minutes and was ended";
                break;
            case photo_removal::ChannelEnd::failed:
                why = result.error.empty() ? "The deletion helper " + result.trouble
                                           : "The iPhone's photo library could not be reached (" + result.error + ")";
                break;
            case photo_removal::ChannelEnd::finished: why = "The deletion helper did not answer for them"; break;
        }
        warn(r, "    " + why + " - keeping " + format::counted(static_cast<std::int64_t>(unanswered.size()), "item", "items") +
                    " on the iPhone.");
        if (result.error == "several-devices")
            warn(r, "    More than one iPhone is attached - unplug the others so that only this one's photos are "
                    "deleted.");
    }

    out.deleted = tally.deleted;
    out.kept = tally.kept;
    out.stopped = result.end == photo_removal::ChannelEnd::stopped;
    if (out.deleted == 0 && !out.stopped)
        out.not_freed = result.end == photo_removal::ChannelEnd::finished
                            ? "the iPhone kept every item it was asked to remove. See the activity log, then try again."
                            : channel_trouble(result);

    // 9.
    ProgressStats end;
    end.items_done = end.items_total = end.found = r.total;
    report(r.progress, 100.0, "", end);
    return out;
}

}  // namespace velmora::backend
