// Messages export speed and memory over a synthetic device backup: 1,000,000
// messages in 2,000 conversations with 20,000 attachments, and the same without
// attachments; attachment extraction against a plain copy of the same files.
//
// Each export runs in a child process so that its peak resident memory
// (ru_maxrss) is its own. Prints its figures; asserts nothing.
//
//   velmora-bench-messages [--messages N] [--conversations N] [--attachments N] [--work DIR] [--keep]
//                          [--runs N]   (figures are the best of N runs)
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/backup_builder.h"
#include "tests/support/temp_dir.h"
#include "velmora/messages_export/messages_export.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// The defaults are the full-size benchmark. An empty work path makes main() use a temporary
// folder.
struct Options {
    long messages = 1000000;
    long conversations = 2000;
    long attachments = 20000;
    fs::path work;
    bool keep = false;
    int runs = 3;
};

// A xorshift generator with a fixed seed, so the same options give the same sequence of draws on
// each run. The state must not be zero, because shifts and XOR would then return zero for good.
// Adding, removing or reordering a draw in build() changes all data generated after it.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Returns 0 to n - 1. n must be positive, since it is the divisor.
    long below(long n) { return long(next() % std::uint64_t(n)); }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const WORDS[] = {"hello", "see",  "you",    "tomorrow", "at",   "the", "station", "ok",     "thanks",
                             "lol",   "dinner", "is",   "ready",    "can",  "we",  "talk",    "later",  "love",
                             "this",  "photo",  "where", "are",     "now",  "yes", "no",      "maybe",  "great"};

// Makes 2 to 19 words, with a comma instead of a plain space about once in 20 gaps. About one text
// in 25 also gets a line break and quotation marks, so the export meets text that isn't a single
// plain line.
std::string sentence(Rng& rng) {
    std::string s;
    long words = 2 + rng.below(18);
    for (long i = 0; i < words; ++i) {
        if (i) s += rng.below(20) == 0 ? ", " : " ";
        s += WORDS[rng.below(long(std::size(WORDS)))];
    }
    if (rng.below(25) == 0) s += "\n\"quoted\" line";
    return s;
}

// Writes sms.db without attachment rows, then a copy with them, the contacts and two backups.
void build(const Options& o) {
    auto t0 = Clock::now();
    Rng rng;
    fs::path scratch = o.work / "scratch";
    fs::create_directories(scratch);
    std::vector<std::int64_t> chats, first_message;
    {
        // Both builders live only in this block, so they are gone before their files are copied
        // and read below.
        testing::SmsDbBuilder sms(scratch / "sms.db");
        testing::AddressBookBuilder contacts(scratch / "AddressBook.sqlitedb");
        std::vector<std::int64_t> handles;
        for (long c = 0; c < o.conversations; ++c) {
            std::string phone = "+1555" + std::to_string(1000000 + c);
            handles.push_back(sms.add_handle(phone));
            // Conversations 0, 4, 8 and so on get no contact, which leaves a quarter of the
            // numbers without a name.
            if (c % 4 != 0) contacts.add_person("First" + std::to_string(c), "Last", std::nullopt, {phone});
            // Every tenth conversation is a named group, 200 of the default 2,000. It still has
            // just one handle, which all its incoming messages use.
            bool group = c % 10 == 0;
            chats.push_back(group ? sms.add_chat("chat" + std::to_string(c), "Group " + std::to_string(c))
                                  : sms.add_chat(phone));
        }
        // Dates are in nanoseconds. Each message moves the date on by 1 to 120 seconds, so dates
        // rise strictly with the message order across all conversations.
        std::int64_t date = 700000000LL * 1000000000LL;
        for (long m = 0; m < o.messages; ++m) {
            // A skewed spread: a few busy conversations, many quiet ones.
            long c = rng.below(4) == 0 ? rng.below(20) : rng.below(o.conversations);
            date += 1000000000LL * (1 + rng.below(120));
            testing::SmsDbBuilder::Message msg;
            std::string text = sentence(rng);
            // The attributed body is set on every message, the plain text on about seven in ten,
            // so the rest can only be read from the attributed body.
            msg.attributed_body = testing::attributed_body(text);
            if (rng.below(10) < 7) msg.text = text;  // older rows keep the plain text too
            msg.date = date;
            msg.from_me = rng.below(2) == 0;
            // Handle 0 marks a message sent from the phone itself; an incoming one carries its
            // conversation's handle.
            msg.handle_id = msg.from_me ? 0 : handles[std::size_t(c)];
            msg.service = rng.below(5) == 0 ? "SMS" : "iMessage";
            std::int64_t id = sms.add_message(msg);
            sms.link(chats[std::size_t(c)], id);
            // Links messages 0, 997, 1994 and so on a second time, 1,004 of the default million.
            // The extra conversation is drawn at random and may be the one already linked.
            if (m % 997 == 0) sms.link(chats[std::size_t(rng.below(o.conversations))], id);
        }
        // Has to happen before the copy below, which works on the file and not through this
        // connection.
        sms.commit();
    }
    // Copied before any attachment row exists, so both databases hold the same messages and the
    // two exports differ only by the attachments.
    fs::copy_file(scratch / "sms.db", scratch / "sms-att.db", fs::copy_options::overwrite_existing);

    testing::BackupBuilder plain(o.work / "backup-plain");
    plain.add_file("HomeDomain", "Library/SMS/sms.db", testing::read_file(scratch / "sms.db"));
    plain.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                   testing::read_file(scratch / "AddressBook.sqlitedb"));
    plain.finish();

    testing::BackupBuilder media(o.work / "backup-media");
    {
        sqlite3* db = nullptr;
        sqlite3_open((scratch / "sms-att.db").string().c_str(), &db);
        // One transaction without journal or syncing makes the inserts fast. A crash could ruin
        // the file, which is acceptable only because it is scratch data that can be built again.
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt *att = nullptr, *join = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO attachment (guid, filename, mime_type) VALUES (?1, ?2, ?3)", -1, &att,
                           nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)", -1,
                           &join, nullptr);
        static const char* const kinds[][2] = {{"IMG_%05ld.jpg", "image/jpeg"},
                                               {"IMG_%05ld.jpg", "image/jpeg"},
                                               {"clip_%05ld.mov", "video/quicktime"},
                                               {"Audio Message %05ld.caf", "audio/x-caf"},
                                               {"doc_%05ld.pdf", "application/pdf"}};
        std::string payload;
        for (long a = 0; a < o.attachments; ++a) {
            const auto& kind = kinds[a % 5];
            char name[64], path[160];
            // Names repeat after 3000 attachments. As 3000 is a multiple of the 5 kinds, a repeat
            // also has the same extension: attachments 0 and 3000 are both IMG_00000.jpg.
            std::snprintf(name, sizeof name, kind[0], a % 3000);  // repeated names exercise the collision rule
            // The running number in the GUID folder keeps paths unique even where names repeat.
            // Attachment 300 becomes Library/SMS/Attachments/2c/00/GUID-000300/IMG_00300.jpg, 2c
            // being 300 % 256 in hex.
            std::snprintf(path, sizeof path, "Library/SMS/Attachments/%02lx/%02ld/GUID-%06ld/%s", a % 256, a % 100,
                          a, name);
            // The database row has the path with a leading "~/", while the backup stores the file
            // under the path without it. Both must come from the same string for the export to
            // match them.
            std::string stored = path, filename = "~/" + stored;
            std::string guid = "ATT-" + std::to_string(a);
            sqlite3_bind_text(att, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(att, 2, filename.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(att, 3, kind[1], -1, SQLITE_STATIC);
            sqlite3_step(att);
            sqlite3_reset(att);
            // Relies on message ids running from 1 to o.messages. Messages are drawn at random, so
            // one may get several attachments and many get none.
            sqlite3_bind_int64(join, 1, 1 + rng.below(o.messages));
            // Read before the join row is inserted, because that insert would replace the last
            // rowid.
            sqlite3_bind_int64(join, 2, sqlite3_last_insert_rowid(db));
            sqlite3_step(join);
            sqlite3_reset(join);
            // Sizes run from 8,192 to 90,111 bytes, well below the limit plain_copy() uses to pick
            // out attachments.
            payload.resize(std::size_t(8192 + rng.below(81920)));
            // Writes every eighth byte only, as the low byte of the attachment number XORed with
            // the offset; the others stay zero. For attachment 3, offset 16 holds 3 ^ 16 = 19.
            for (std::size_t i = 0; i < payload.size(); i += 8) std::memcpy(&payload[i], &a, 1), payload[i] ^= char(i);
            media.add_file("MediaDomain", stored, payload);
        }
        sqlite3_finalize(att);
        sqlite3_finalize(join);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Read only after the commit and close above, so the attachment rows are in the file.
    media.add_file("HomeDomain", "Library/SMS/sms.db", testing::read_file(scratch / "sms-att.db"));
    media.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                   testing::read_file(scratch / "AddressBook.sqlitedb"));
    media.finish();
    std::printf("built synthetic backups in %.1f s (sms.db %.0f MB)\n", seconds_since(t0),
                double(fs::file_size(scratch / "sms-att.db")) / 1048576.0);
}

// Travels from child to parent as raw bytes through a pipe, so it must stay trivially copyable: a
// string or pointer member would mean nothing in the other process. The child fills the times and
// counts, the parent the CPU time and peak memory.
struct ExportFigures {
    double total = 0, extract = 0, cpu = 0;
    long maxrss_kb = 0;
    long messages = 0, media = 0;
};

// Forks, runs one export in the child and gets its figures back through the pipe, then takes CPU
// time and peak memory from the kernel's accounting of that child. Throws if the child fails in
// any way.
ExportFigures export_in_child(const fs::path& backup, const fs::path& out) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ExportFigures f;
        Clock::time_point extract_start;
        auto t0 = Clock::now();
        ProgressCallback progress = [&](std::optional<double> pct, const std::string& msg, const ProgressStats&) {
            // With this variable set, each progress message goes to stderr with the time since the
            // start, which shows where an export spends its time.
            if (std::getenv("VELMORA_BENCH_PHASES"))
                std::fprintf(stderr, "  %6.2f s  %s\n", seconds_since(t0), msg.c_str());
            // Extraction is timed as the span between the progress reports of exactly 95 and 97
            // percent. If the exporter's percentages change, these two must follow, or the
            // extraction time stays 0. Reports without a percentage match neither.
            if (pct == 95.0) extract_start = Clock::now();
            if (pct == 97.0) f.extract = std::chrono::duration<double>(Clock::now() - extract_start).count();
        };
        auto r = messages_export::export_messages(backup, out, "", progress, true, "by_type");
        f.total = seconds_since(t0);
        f.messages = long(r.messages);
        f.media = long(r.media);
        // The struct is far smaller than a pipe's buffer, so the write doesn't wait for the parent
        // to read.
        if (write(fds[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(2);
        // _exit() skips destructors and stdio flushing, so output the parent had buffered before
        // the fork isn't printed twice and its temporary folder isn't removed by the child.
        _exit(0);
    }
    // With the write end still open here, read() would wait forever if the child died without
    // writing.
    close(fds[1]);
    ExportFigures f;
    ssize_t n = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4() reports the usage of this one child, whereas getrusage() would mix in the children
    // that ran earlier.
    wait4(pid, &status, 0, &usage);
    // An export that throws finds no handler and ends the child by a signal, so it is caught here
    // along with a short read or a nonzero exit code.
    if (n != ssize_t(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("export child failed");
    // Linux gives this in kilobytes; the report divides by 1024 for MB.
    f.maxrss_kb = usage.ru_maxrss;
    f.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return f;
}

// The same bytes copied as plainly as the platform allows, file by file.
double plain_copy(const fs::path& backup, const fs::path& out) {
    std::vector<fs::path> sources;
    // Skips files lying directly in the backup folder and those of 1,000,000 bytes or more, such
    // as a full-size sms.db, so what is left is essentially the attachments. The list is made
    // before the clock starts, so the walk isn't timed.
    for (const auto& e : fs::recursive_directory_iterator(backup))
        if (e.is_regular_file() && e.path().parent_path() != backup && fs::file_size(e.path()) < 1000000)
            sources.push_back(e.path());
    fs::create_directories(out);
    auto t0 = Clock::now();
    // All files go into one flat folder, which needs names that are unique across the backup's
    // subfolders.
    for (const auto& s : sources) fs::copy_file(s, out / s.filename(), fs::copy_options::overwrite_existing);
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A missing value gives an empty string: std::stol then throws, and --work falls back to
        // the temporary folder.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--messages") o.messages = std::stol(next());
        else if (a == "--conversations") o.conversations = std::stol(next());
        else if (a == "--attachments") o.attachments = std::stol(next());
        else if (a == "--work") o.work = next();
        else if (a == "--keep") o.keep = true;
        else if (a == "--runs") o.runs = std::max(1, std::stoi(next()));
        else {
            std::cerr << "usage: velmora-bench-messages [--messages N] [--conversations N] [--attachments N] "
                         "[--work DIR] [--keep] [--runs N]\n";
            return 2;
        }
    }
    // Declared out here so that the folder lasts until main() returns. At the end, a null pointer
    // also tells that the folder was given with --work.
    std::unique_ptr<testing::TempDir> temp;
    if (o.work.empty()) {
        temp = std::make_unique<testing::TempDir>("velmora-bench-messages");
        o.work = temp->path();
    }
    // Backups already in the work folder are reused, and the size options then have no effect on
    // their content. The media backup is the last one build() makes, so it stands for both.
    if (!fs::exists(o.work / "backup-media" / "Manifest.db")) {
        // Building in a child keeps its memory out of this process, from which the measured
        // exports are forked later.
        pid_t pid = fork();
        if (pid == 0) {
            build(o);
            // Needed because _exit() would drop the buffered summary line of build().
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }

    std::printf("%ld messages, %ld conversations, %ld attachments; best of %d runs (the machine may be shared)\n",
                o.messages, o.conversations, o.attachments, o.runs);
    ExportFigures without, with;
    double copy = 1e9;
    // Starts higher than any real time, so the first run always replaces it.
    without.total = with.total = with.extract = 1e9;
    for (int run = 0; run < o.runs; ++run) {
        // Each run writes into new folders, so none gains or loses from files an earlier run left.
        for (const char* old : {"export-plain", "export-media", "plain-copy"}) fs::remove_all(o.work / old);
        ExportFigures a = export_in_child(o.work / "backup-plain", o.work / "export-plain");
        copy = std::min(copy, plain_copy(o.work / "backup-media", o.work / "plain-copy"));
        ExportFigures b = export_in_child(o.work / "backup-media", o.work / "export-media");
        if (a.total < without.total) without = a;
        if (b.total < with.total) {
            // The fastest total and the fastest extraction may come from different runs, so the
            // extraction time is saved before the struct is replaced. After 10 s with 3 s
            // extraction and then 9 s with 4 s, the result is 9 s with 3 s.
            double best_extract = std::min(with.extract, b.extract);
            with = b;
            with.extract = best_extract;
        } else {
            with.extract = std::min(with.extract, b.extract);
        }
        // The plain copy figure here is the best so far, while the others belong to this run.
        std::printf("  run %d: %.2f s without, %.2f s with attachments (extraction %.2f s), plain copy %.2f s\n",
                    run + 1, a.total, b.total, b.extract, copy);
    }
    std::printf("without attachments: %.2f s (CPU %.2f s), %.0f messages/s (%.0f per CPU second), peak memory %.0f MB\n",
                without.total, without.cpu, double(without.messages) / without.total,
                double(without.messages) / without.cpu, double(without.maxrss_kb) / 1024.0);
    std::printf("with attachments:    %.2f s (CPU %.2f s), %.0f messages/s, peak memory %.0f MB, %ld files extracted\n",
                with.total, with.cpu, double(with.messages) / with.total, double(with.maxrss_kb) / 1024.0, with.media);
    // Copy time over extraction time: 2.0 s against 2.5 s is 80 %, just on target.
    std::printf("attachment extraction %.2f s vs plain copy of the same files %.2f s: %.0f %% of plain copy speed\n",
                with.extract, copy, 100.0 * copy / with.extract);
    std::printf("targets: >= 150000 messages/s without attachments, >= 80 %% of plain copy, < 700 MB\n");
    // In a folder given with --work only the three output folders are removed. The built backups
    // stay, so the next run there can skip build().
    if (o.keep) std::printf("kept in %s\n", o.work.c_str());
    else if (!temp) fs::remove_all(o.work / "export-plain"), fs::remove_all(o.work / "export-media"),
        fs::remove_all(o.work / "plain-copy");
    return 0;
}
