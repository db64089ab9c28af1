// Attachment extraction: which stored file each attachment row names, the folder
// and file name it gets in the export, and the copies themselves.
//
// No attachment ever replaces another: a name is given out once per export, in
// any letter case, and a file already in the folder is kept unless it holds the
// very same bytes (an earlier export of the same attachment, which is then
// linked again rather than copied).
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "velmora/device_backup/device_backup.h"
#include "platform/files.h"
#include "velmora/messages_export/heic_preview.h"
#include "velmora/messages_export/names.h"
#include "velmora/messages_export/writer.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export::detail {

namespace fs = std::filesystem;

namespace {

struct PathParts {
    std::string name;    // last component
    std::string parent;  // immediate parent folder name, empty when none
};
// Both separators count, as on the phone's and the user's systems alike.
PathParts split_phone_path(std::string_view p) {
    PathParts parts;
    std::size_t last = p.find_last_of("/\\");
    if (last == std::string_view::npos) {
        parts.name = p;
        return parts;
    }
    parts.name = p.substr(last + 1);
    std::string_view dir = p.substr(0, last);
    std::size_t prev = dir.find_last_of("/\\");
    parts.parent = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
    return parts;
}

std::string backup_path_for(const std::string& filename) {
    if (filename.rfind("~/", 0) == 0) return filename.substr(2);
    static const std::string marker = "/Library/SMS/";
    std::size_t at = filename.find(marker);
    if (at != std::string::npos) return "Library/SMS/" + filename.substr(at + marker.size());
    return filename;
}

// The file names an attachment may take, in order: its own name, "{parent}_{name}",
// then "{parent}_{name}_2", "_3" and so on; each cut to the file-name limit with
// its extension kept.
class Candidates {
public:
    Candidates(const std::string& name, const std::string& parent) : own_(split_extension(name)) {
        prefixed_ = parent.empty() ? own_.stem : parent + "_" + own_.stem;
    }
    std::string operator[](int i) const {
        if (i == 0) return fit_name(own_.stem, own_.extension);
        if (i == 1) return fit_name(prefixed_, own_.extension);
        return fit_name(prefixed_, "_" + std::to_string(i) + own_.extension);
    }

private:
    NameParts own_;
    std::string prefixed_;
};

// True when the file at `existing` (never followed if a link) holds exactly the bytes of `source`.
bool same_bytes(const fs::path& folder, const std::string& name, platform::InFile& source) {
    try {
        platform::InFile existing = platform::InFile::open_below(folder, platform::utf8_path(name));
        if (existing.size() != source.size()) return false;
        while (true) {
            std::string a = existing.read_some(1 << 16);
            std::string b = source.read_some(1 << 16);
            if (a != b) return false;
            if (a.empty()) return true;
        }
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

bool same_bytes(const fs::path& folder, const std::string& name, const std::string& data) {
    try {
        platform::InFile existing = platform::InFile::open_below(folder, platform::utf8_path(name));
        return existing.size() == data.size() && existing.read_all() == data;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// A path relative to the export folder, slash-separated.
std::string relative(const std::string& media, const std::string& sub, const std::string& name) {
    return sub.empty() ? media + "/" + name : media + "/" + sub + "/" + name;
}

struct Placement {
    std::string name;
    bool reuse = false;  // a file of that name holds these very bytes already
};

// The first candidate name not given out in this export whose place in `folder` is
// free or holds the same bytes (`same(name)`); a file of other bytes, a folder or a
// link in the way is never replaced.
template <class Same>
Placement place(const fs::path& folder, const std::string& sub, const Candidates& candidates,
                const FoldedNames& claimed, Same&& same) {
    for (int i = 0;; ++i) {
        std::string name = candidates[i];
        if (claimed.contains(sub + "/" + name)) continue;
        platform::EntryKind kind = platform::entry_kind(folder / platform::utf8_path(name));
        if (kind == platform::EntryKind::none) return {name, false};
        if (kind == platform::EntryKind::file && same(name)) return {name, true};
    }
}

// Photos decoded for previews at once: the tool is CPU-bound, and two keep both
// cores of a small machine busy while this thread writes the previews.
constexpr std::size_t PREVIEW_PROCESSES = 2;

// Copies of stored files, made by two worker threads while the export goes on
// deciding names: small attachments are bound by per-file system calls, which
// overlap well. Each job holds its opened source, so the queues are bounded to keep
// the open files few. Failures are collected for the caller.
class CopyWorkers {
public:
    struct Job {
        platform::InFile source;
        fs::path target;
        std::string filename;  // database name, to take back from the result on failure
        std::string sub;
        device_backup::Entry entry;  // to open the stored file again for a second try
    };

    CopyWorkers() {
        for (auto& lane : lanes_) lane.thread = std::thread([&lane, this] { run(lane); });
    }
    ~CopyWorkers() { finish(); }

    void add(Job job) {
        Lane& lane = lanes_[next_++ % lanes_.size()];
        {
            std::unique_lock lock(lane.mutex);
            lane.room.wait(lock, [&] { return lane.jobs.size() < MAX_QUEUED; });
            lane.jobs.push_back(std::move(job));
        }
        lane.ready.notify_one();
    }

    // Waits for every copy; returns the jobs that failed.
    std::vector<Job> finish() {
        for (auto& lane : lanes_) {
            {
                std::lock_guard lock(lane.mutex);
                lane.closing = true;
            }
            lane.ready.notify_one();
            if (lane.thread.joinable()) lane.thread.join();
        }
        std::lock_guard lock(failed_mutex_);
        return std::move(failed_);
    }

private:
    static constexpr std::size_t MAX_QUEUED = 128;
    struct Lane {
        std::mutex mutex;
        std::condition_variable ready, room;
        std::deque<Job> jobs;
        bool closing = false;
        std::thread thread;
    };

    void run(Lane& lane) {
        while (true) {
            std::optional<Job> job;
            {
                std::unique_lock lock(lane.mutex);
                lane.ready.wait(lock, [&] { return !lane.jobs.empty() || lane.closing; });
                if (lane.jobs.empty()) return;
                job.emplace(std::move(lane.jobs.front()));
                lane.jobs.pop_front();
            }
            lane.room.notify_one();
            try {
                platform::StagedFile out(job->target);
                out.copy_from(job->source);
                out.commit();
            } catch (const std::exception&) {
                std::lock_guard lock(failed_mutex_);
                failed_.push_back(std::move(*job));
            }
        }
    }

    std::array<Lane, 2> lanes_;
    std::size_t next_ = 0;
    std::mutex failed_mutex_;
    std::vector<Job> failed_;
};

}  // namespace

Extraction extract_attachments(device_backup::Backup& backup, const MessageStore& store, const fs::path& export_dir,
                               const std::string& layout) {
    Extraction result;
    result.media_name = layout == "bundled" ? "attachments" : "Message Media";
    const fs::path media = platform::make_folders_below(export_dir, platform::utf8_path(result.media_name));

    // Sub-folders by folded name -> the spelling first used, so that "Élan" and
    // "élan" share one folder on every drive; empty when the folder is unusable.
    std::unordered_map<std::string, std::optional<std::string>> folders;
    FoldedNames claimed;  // "sub/name" given out in this export
    std::optional<CopyWorkers> workers;
    if (!backup.encrypted()) workers.emplace();
    struct Heic {
        std::string filename, sub, name, parent;
        fs::path folder;
    };
    std::vector<Heic> heics;  // extracted photos that get a JPEG preview once copied

    for (std::int64_t mid : store.attachment_order) {
        for (const auto& att : store.attachments.at(mid)) {
            if (!att.filename || att.filename->empty() || result.extracted.count(*att.filename)) continue;
            std::string mapped = backup_path_for(*att.filename);
            PathParts parts = split_phone_path(mapped);
            if (parts.name.empty() || parts.name == "." || parts.name == "..") continue;
            try {
                device_backup::Entry entry = backup.fetch("MediaDomain", mapped);

                std::string sub;
                if (layout == "bundled") {
                    sub = fit_name(clean_name(parts.parent));
                } else if (layout == "by_contact") {
                    auto chat = store.msg_chat.find(mid);
                    auto conv = chat == store.msg_chat.end() ? store.conv_names.end()
                                                             : store.conv_names.find(chat->second);
                    sub = safe_filename(conv == store.conv_names.end() ? "Other" : conv->second);
                } else {
                    sub = bucket_for(att.mime_type ? std::optional<std::string_view>(*att.mime_type) : std::nullopt);
                }
                auto [spelling, added] = folders.try_emplace(fold_case(sub), sub);
                if (added && !sub.empty()) {
                    try {
                        platform::make_folders_below(media, platform::utf8_path(sub));
                    } catch (const fs::filesystem_error&) {
                        spelling->second.reset();  // a link or a file in the way: nothing goes there
                    }
                }
                if (!spelling->second) continue;
                sub = *spelling->second;
                const fs::path folder = sub.empty() ? media : media / platform::utf8_path(sub);

                std::string name = fit_name(clean_name(parts.name));
                if (name.empty()) name = "attachment";
                Candidates candidates(name, fit_name(clean_name(parts.parent)));

                // Unencrypted: the stored file, opened once (no link followed) and handed
                // to a worker. Encrypted: the decrypted bytes, written here.
                std::optional<platform::InFile> source;
                std::string data;
                if (workers) source.emplace(backup.open_stored(entry));
                else data = backup.read(entry);

                auto [chosen, reuse] = place(folder, sub, candidates, claimed, [&](const std::string& taken) {
                    if (!source) return same_bytes(folder, taken, data);
                    bool same = same_bytes(folder, taken, *source);
                    if (!same) *source = backup.open_stored(entry);  // back to its start after comparing
                    return same;
                });
                name = chosen;
                claimed.insert(sub + "/" + name);

                if (!reuse) {
                    if (workers) {
                        workers->add({std::move(*source), folder / platform::utf8_path(name), *att.filename, sub, entry});
                    } else {
                        platform::StagedFile out(folder / platform::utf8_path(name));
                        out.write(data);
                        out.commit();
                    }
                }
                result.counts[sub] += 1;
                result.extracted[*att.filename] = relative(result.media_name, sub, name);
                if (is_heic(name, att.mime_type))
                    heics.push_back({*att.filename, sub, name, fit_name(clean_name(parts.parent)), folder});
            } catch (const std::exception&) {
                // Not in the backup, unreadable, or not writable: shown as missing; the export goes on.
            }
        }
    }
    if (workers) {
        for (auto& failed : workers->finish()) {
            // A copy that failed beside another one (a large attachment filling the
            // drive while a small one was written) may fit once that one's temporary
            // file is gone: each gets one more try, alone.
            try {
                platform::InFile source = backup.open_stored(failed.entry);
                platform::StagedFile out(failed.target);
                out.copy_from(source);
                out.commit();
                continue;
            } catch (const std::exception&) {
            }
            result.extracted.erase(failed.filename);
            if (--result.counts[failed.sub] == 0) result.counts.erase(failed.sub);
        }
    }
    // Previews beside their photos, named after them; like the attachments, a preview
    // never replaces another file, and one of an earlier export is linked again.
    // The preview tool decodes each photo in a process of its own, PREVIEW_PROCESSES
    // at a time, on threads that only read the photo and wait for the tool; names
    // are given out and previews written here, in the photos' order.
    std::optional<fs::path> tool;
    if (!heics.empty() && !(tool = find_preview_tool()))
        std::cerr << "HEIC photos get no JPEG previews: " << PREVIEW_TOOL << " is not beside the program\n";
    auto decode = [&tool](const Heic& heic) -> std::optional<std::string> {
        platform::InFile source = platform::InFile::open_below(heic.folder, platform::utf8_path(heic.name));
        if (source.size() > MAX_SOURCE_BYTES) return std::nullopt;
        return preview_in_child(*tool, source.read_all());
    };
    std::deque<std::pair<const Heic*, std::future<std::optional<std::string>>>> decoding;
    auto write_preview = [&] {
        const Heic& heic = *decoding.front().first;
        std::future<std::optional<std::string>> job = std::move(decoding.front().second);
        decoding.pop_front();
        try {
            std::optional<std::string> jpeg = job.get();
            if (!jpeg) return;  // not decodable, or the tool failed on it: the page links the photo instead
            Candidates candidates(split_extension(heic.name).stem + "_preview.jpg", heic.parent);
            auto [name, reuse] = place(heic.folder, heic.sub, candidates, claimed,
                                       [&](const std::string& taken) { return same_bytes(heic.folder, taken, *jpeg); });
            claimed.insert(heic.sub + "/" + name);
            if (!reuse) {
                platform::StagedFile out(heic.folder / platform::utf8_path(name));
                out.write(*jpeg);
                out.commit();
            }
            result.previews[heic.filename] = relative(result.media_name, heic.sub, name);
        } catch (const std::exception&) {
            // Unreadable, the tool would not start, or not writable: no preview, the photo stays linked.
        }
    };
    for (const Heic& heic : heics) {
        if (!tool || !result.extracted.count(heic.filename)) continue;
        decoding.emplace_back(&heic, std::async(std::launch::async, decode, std::cref(heic)));
        if (decoding.size() == PREVIEW_PROCESSES) write_preview();
    }
    while (!decoding.empty()) write_preview();
    return result;
}

}  // namespace velmora::messages_export::detail
