// The walk of a folder tree on the phone, over one file-service connection or a few.
//
// Each request costs the phone's answer time, so a walk of many files is bound by
// round trips, not by work. With more connections the listings and stats are queued
// and answered on all of them at once, while the folders still reach `visit` in the
// order of a walk made one request at a time.
//
// Threading: the calling thread consumes the folders in walk order and works on
// queued requests over its own connection whenever its next folder is not ready;
// each further connection has one helper thread. All shared state is under
// Board::mutex_; a request runs outside it.
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "velmora/device/device_services.h"

namespace velmora::device {
namespace {

std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

// One folder as the walk learns it: its listing, then one stat per entry.
struct PendingFolder {
    std::string path;
    bool listed = false;
    std::vector<std::string> names;                // fixed once listed
    std::vector<std::optional<FileStat>> stats;    // parallel to `names`
    std::size_t stats_left = 0;
    bool complete() const { return listed && stats_left == 0; }
};

constexpr std::size_t kListing = static_cast<std::size_t>(-1);

// A request: a folder's listing, or the stat of its entry number `entry`.
struct Job {
    PendingFolder* folder;
    std::size_t entry;
};

// The queue of requests and the folders they fill, shared by the calling thread
// and the helpers. The destructor stops and joins the helpers.
class Board {
public:
    explicit Board(const std::vector<AfcClient*>& more) {
        for (AfcClient* afc : more) {
            try {
                helpers_.emplace_back([this, afc] { help(*afc); });
            } catch (const std::system_error&) {
                break;  // no thread to be had: the walk makes do with fewer
            }
        }
    }

    ~Board() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        for (auto& t : helpers_) t.join();
    }

    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // A folder to walk; its listing is queued at once.
    PendingFolder* add(std::string path) {
        std::lock_guard lock(mutex_);
        PendingFolder& f = folders_.emplace_back();
        f.path = std::move(path);
        queue_.push_back({&f, kListing});
        changed_.notify_all();
        return &f;
    }

    // Returns once `folder` is listed and stated, working on queued requests over
    // `afc` meanwhile. Throws the failure of a request made on `afc`.
    void wait(const PendingFolder& folder, AfcClient& afc) {
        std::unique_lock lock(mutex_);
        while (!folder.complete()) {
            if (queue_.empty()) {
                changed_.wait(lock);
                continue;
            }
            Job job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            try {
                run(job, afc);
            } catch (...) {
                lock.lock();
                queue_.clear();  // the walk ends here: the helpers need not go on
                throw;
            }
            lock.lock();
        }
    }

    // Forgets a folder the walk has visited (none of its requests is queued).
    void release(const PendingFolder* folder) {
        std::lock_guard lock(mutex_);
        folders_.remove_if([&](const PendingFolder& f) { return &f == folder; });
    }

private:
    // Runs one request over `afc` and files its answer; the next requests a listing
    // brings are queued behind the others.
    void run(const Job& job, AfcClient& afc) {
        PendingFolder& f = *job.folder;
        if (job.entry == kListing) {
            std::vector<std::string> names = afc.list(f.path);
            std::lock_guard lock(mutex_);
            f.names = std::move(names);
            f.stats.resize(f.names.size());
            f.stats_left = f.names.size();
            f.listed = true;
            for (std::size_t i = 0; i < f.names.size(); ++i) queue_.push_back({&f, i});
            changed_.notify_all();
            return;
        }
        // `names` no longer changes once the job exists.
        std::optional<FileStat> st = afc.entry_stat(join(f.path, f.names[job.entry]));
        std::lock_guard lock(mutex_);
        f.stats[job.entry] = std::move(st);
        if (--f.stats_left == 0) changed_.notify_all();
    }

    void help(AfcClient& afc) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (closing_) return;
            Job job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            try {
                run(job, afc);
            } catch (...) {
                // This connection may be the broken one: the request goes back for the
                // caller's connection to make, and this one rests.
                lock.lock();
                if (!closing_) queue_.push_front(job);
                changed_.notify_all();
                return;
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // a request queued, a folder completed, closing
    std::deque<Job> queue_;
    std::list<PendingFolder> folders_;
    bool closing_ = false;
    std::vector<std::thread> helpers_;  // last: started once everything above exists
};

}  // namespace

void walk_overlapped(AfcClient& afc, const std::vector<AfcClient*>& more, const std::string& root,
                     const std::function<void(const WalkFolder&)>& visit) {
    Board board(more);
    std::vector<PendingFolder*> pending{board.add(root)};
    while (!pending.empty()) {
        PendingFolder* f = pending.back();
        pending.pop_back();
        board.wait(*f, afc);
        WalkFolder folder;
        folder.path = f->path;
        for (std::size_t i = 0; i < f->names.size(); ++i) {
            std::optional<FileStat>& st = f->stats[i];
            if (st && st->st_ifmt == "S_IFDIR") {
                folder.dirs.push_back(std::move(f->names[i]));
            } else {
                folder.files.push_back(std::move(f->names[i]));
                folder.file_stats.push_back(std::move(st));
            }
        }
        board.release(f);
        // Subfolders are asked for before the visit, so their requests run meanwhile.
        std::vector<PendingFolder*> subfolders;
        for (const auto& name : folder.dirs) subfolders.push_back(board.add(join(folder.path, name)));
        visit(folder);
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
    }
}

void AfcClient::walk(const std::string& root, const std::function<void(const WalkFolder&)>& visit) {
    walk_overlapped(*this, {}, root, visit);
}

}  // namespace velmora::device
