// Copying one phone file to the PC. See photo_copy.h.
#include "velmora/backend/photo_copy.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/failure.h"
#include "platform/stream.h"
#include "velmora/content_hash.h"
#include "velmora/errors.h"
#include "platform/utf8_path.h"

namespace velmora::backend::detail {

namespace fs = std::filesystem;

namespace {

// The phone file ended before the size the scan reported.
Failure short_file(std::int64_t got, std::int64_t size) {
    return runtime_error("the iPhone sent only " + std::to_string(got) + " of " + std::to_string(size) +
                         " bytes of this file");
}

// Reads an open phone file a few chunks ahead of the writer, so that the phone's
// transfer and the disk write overlap. Threading: one helper thread does every
// read; the file service is touched by no other thread until the object is gone
// (the destructor stops and joins it). A read failure reaches the writer, with its
// own type, at the chunk where it happened. A file of one chunk is read on the
// caller's thread: nothing would overlap. Every chunk handed on was filled by a read
// of this file; a file that ends before `size` bytes is a failure, never a short copy.
class ReadAhead {
public:
    ReadAhead(device::AfcFile& phone, std::int64_t size, ChunkBuffers& buffers) : phone_(phone), size_(size) {
        for (auto& b : buffers) {
            b.resize(CHUNK_SIZE);
            free_.push_back(&b);
        }
        if (size_ > static_cast<std::int64_t>(CHUNK_SIZE)) thread_ = std::thread([this] { read_all(); });
    }
    ~ReadAhead() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk, valid until the next call; an empty chunk once `size` bytes came.
    std::pair<const char*, std::size_t> next() {
        if (!thread_.joinable()) {
            if (inline_done_ >= size_) return {nullptr, 0};
            std::size_t got = phone_.read(free_[0]->data(), static_cast<std::size_t>(size_ - inline_done_));
            if (got == 0) throw short_file(inline_done_, size_);
            inline_done_ += static_cast<std::int64_t>(got);
            return {free_[0]->data(), got};
        }
        std::unique_lock lock(mutex_);
        if (current_) free_.push_back(current_);
        current_ = nullptr;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !filled_.empty() || finished_; });
        if (filled_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return {nullptr, 0};
        }
        auto [buffer, n] = filled_.front();
        filled_.pop_front();
        current_ = buffer;
        return {buffer->data(), n};
    }

private:
    void read_all() {
        std::int64_t asked = 0;
        try {
            while (asked < size_) {
                std::vector<char>* buffer;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return !free_.empty() || quit_; });
                    if (quit_) break;
                    buffer = free_.back();
                    free_.pop_back();
                }
                auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_SIZE, size_ - asked));
                std::size_t got = phone_.read(buffer->data(), want);
                if (got == 0) throw short_file(asked, size_);
                std::lock_guard lock(mutex_);
                asked += static_cast<std::int64_t>(got);
                filled_.emplace_back(buffer, got);
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    device::AfcFile& phone_;
    const std::int64_t size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>*> free_;
    std::deque<std::pair<std::vector<char>*, std::size_t>> filled_;
    std::vector<char>* current_ = nullptr;
    std::exception_ptr failure_;
    bool finished_ = false, quit_ = false;
    std::int64_t inline_done_ = 0;  // bytes read on the caller's thread (one-chunk files)
    std::thread thread_;
};

bool stop_requested(const StopPredicate& should_stop) { return should_stop && should_stop(); }

}  // namespace

std::string fit_name(const std::string& stem, const std::string& tail) {
    if (stem.size() + tail.size() <= NAME_MAX_BYTES) return stem + tail;
    std::size_t keep = tail.size() >= NAME_MAX_BYTES ? 0 : NAME_MAX_BYTES - tail.size();
    // Back off to a character boundary: never cut a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return stem.substr(0, keep) + tail;
}

PartFile open_part(const fs::path& out, const std::function<bool(const fs::path&)>& reserved) {
    const std::string name = out.filename().string();
    const fs::path folder = out.parent_path();
    for (int n = 0; n < 1000; ++n) {
        fs::path candidate;
        if (n == 0) {
            if (name.size() + 5 > NAME_MAX_BYTES) continue;
            candidate = folder / platform::utf8_path(name + ".part");
        } else {
            candidate = folder / platform::utf8_path("~velmora-" + std::to_string(n) + ".part");
        }
        if (reserved && reserved(candidate)) continue;
        std::error_code ec;
        fs::remove(candidate, ec);  // a link itself, never its target; a folder stays and is skipped below
        try {
            return PartFile{candidate, std::make_unique<platform::NewFile>(candidate)};
        } catch (const fs::filesystem_error& e) {
            if (os_condition(e.code().value()) != OsCondition::exists) throw;
        }
    }
    throw runtime_error("no free name for a temporary file in " + folder.string());
}

std::string copy_to_part(device::AfcClient& afc, const ScannedFile& item, PartFile& part, ChunkBuffers& buffers,
                         const StopPredicate& should_stop, const std::function<void(std::size_t)>& on_chunk) {
    device::AfcFile phone(afc, item.dev_path, "r");
    ContentHash hash;
    {
        ReadAhead reader(phone, item.size, buffers);
        while (true) {
            if (stop_requested(should_stop)) throw BackupCancelled();
            auto [data, got] = reader.next();
            if (got == 0) break;
            part.file->write(data, got);
            hash.update(data, got);
            if (on_chunk) on_chunk(got);
        }
    }  // the read-ahead thread is joined before the phone file closes
    part.file->close();
    phone.close();
    return hash.hex();
}

Match compare_content(device::AfcClient& afc, const ScannedFile& item, const fs::path& pc_path,
                      ChunkBuffers& buffers, const StopPredicate& should_stop) {
    platform::Stream file = platform::open_stream(pc_path, platform::StreamMode::read);
    if (!file) return Match::unknown;
    std::FILE* pc = file.get();
    for (auto& b : buffers) b.resize(CHUNK_SIZE);
    std::vector<char>& theirs = buffers[0];
    std::vector<char>& mine = buffers[1];
    Match match = Match::same;
    try {
        device::AfcFile phone(afc, item.dev_path, "r");
        std::int64_t done = 0;
        while (match == Match::same && done < item.size) {
            if (stop_requested(should_stop)) throw BackupCancelled();
            auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_SIZE, item.size - done));
            std::size_t got = phone.read(theirs.data(), want);
            if (got == 0) {
                match = Match::unknown;  // the phone file ended early: it changed, or the link went
                break;
            }
            std::size_t have = std::fread(mine.data(), 1, got, pc);
            if (have != got) match = std::ferror(pc) ? Match::unknown : Match::different;
            else if (std::memcmp(mine.data(), theirs.data(), got) != 0) match = Match::different;
            done += static_cast<std::int64_t>(got);
        }
        // A read that seemed whole (or that differed) may hide a lost link that
        // filled it with junk: only a clean close proves what was read.
        if (match != Match::unknown) phone.close();
        if (match == Match::same && std::fgetc(pc) != EOF) match = Match::different;  // the PC file is longer
    } catch (const BackupCancelled&) {
        throw;
    } catch (const std::exception&) {
        match = Match::unknown;
    }
    return match;
}

bool same_content(device::AfcClient& afc, const ScannedFile& item, const fs::path& pc_path, ChunkBuffers& buffers,
                  const StopPredicate& should_stop) {
    return compare_content(afc, item, pc_path, buffers, should_stop) == Match::same;
}

}  // namespace velmora::backend::detail
