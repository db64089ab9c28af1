/*
 * Keeps a bounded list of finished backup runs in an SQLite file, and a small JSON mark for the
 * run still going. record_run and recent_runs take the same mutex and go through with_history,
 * which opens and checks the database on each call and repeats the work on a new file if the old
 * one is damaged. The mark is to be written at a run's start and cleared once its row is stored,
 * so one found at the next start belongs to a run that did not get that far. The mark functions do
 * not take the mutex.
 */
#include "velmora/webapp/history.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/files.h"
#include "platform/utf8_path.h"
#include "velmora/common.h"
#include "velmora/webapp/backup_run.h"
#include "velmora/webapp/progress_sink.h"

namespace velmora::webapp {
namespace {

namespace fs = std::filesystem;

// Runs beyond this many are dropped, oldest first, as new ones are added.
constexpr std::int64_t HISTORY_KEPT = 10000;

// The id is not in COLUMNS, so SQLite assigns it, one above the largest present. That order, not
// the clock, decides which run is newest and which are pruned.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY, started INTEGER NOT NULL, ended INTEGER NOT NULL,"
    " phone TEXT NOT NULL, udid TEXT NOT NULL, mode TEXT NOT NULL, engine TEXT NOT NULL,"
    " trial INTEGER NOT NULL, items INTEGER, bytes INTEGER, messages INTEGER,"
    " outcome TEXT NOT NULL, text TEXT NOT NULL, done TEXT NOT NULL)";
// The order matters: parameters 1 to 13 in record_run and columns 0 to 12 in recent_runs follow
// it, so a new column means changing both of them and the schema.
constexpr const char* COLUMNS =
    "started, ended, phone, udid, mode, engine, trial, items, bytes, messages, outcome, text, done";

std::mutex& history_mutex() {
    static std::mutex m;
    return m;
}

// A failure of the database file itself: what it holds is not a usable history.
struct Damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Extended codes keep the primary one in the low byte: SQLITE_CORRUPT_INDEX, 779, gives 779 & 0xff
// = 11, SQLITE_CORRUPT. A code accepted here can get the file moved away, so a busy or full
// database must not count as damage.
bool damage_code(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_FORMAT;
}

class Db {
public:
    explicit Db(const fs::path& file) {
        int rc = sqlite3_open_v2(platform::path_text(file).c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK) {
            // The message belongs to the handle, so it is copied before the close. The close has
            // to be done here because a constructor that throws gets no destructor call, and
            // SQLite usually hands out a handle even when opening fails.
            std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            if (damage_code(rc)) throw Damaged(why);
            throw std::runtime_error(why);
        }
        sqlite3_extended_result_codes(db_, 1);
        // Waits up to 3 seconds for a lock held by another connection before reporting busy; the
        // mutex covers only this process.
        sqlite3_busy_timeout(db_, 3000);
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql) {
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(rc);
    }

    [[noreturn]] void fail(int rc) const {
        std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (damage_code(rc)) throw Damaged(why);
        throw std::runtime_error(why);
    }

    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    // The Db must outlive the statement, which keeps a reference to it. When preparing fails stmt_
    // stays null, so there is nothing to finalize before the throw.
    Statement(Db& db, const std::string& sql) : db_(db) {
        int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            // A file whose table is not the one we make is no history of ours.
            if ((rc & 0xff) == SQLITE_ERROR) throw Damaged(sqlite3_errmsg(db.get()));
            db.fail(rc);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int i, const std::string& text) {
        // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes
        // SQLite copy the text, so the string need not live until step.
        check(sqlite3_bind_text(stmt_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    void bind(int i, std::int64_t value) { check(sqlite3_bind_int64(stmt_, i, value)); }
    void bind(int i, const std::optional<std::int64_t>& value) {
        if (value) bind(i, *value);
        else check(sqlite3_bind_null(stmt_, i));
    }

    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        db_.fail(rc);
    }

    std::string text(int col) const {
        // The text is asked for before the byte count, because that call may convert the value and
        // change its length. NULL reads as an empty string.
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        if (!t) return {};
        return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    // Keeps "not known" apart from zero, as sqlite3_column_int64 gives 0 for NULL.
    Json optional_integer(int col) const {
        return sqlite3_column_type(stmt_, col) == SQLITE_NULL ? Json(nullptr) : Json(integer(col));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) db_.fail(rc);
    }
    Db& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Opens the history, making it when absent, and proves it is one: readable pages,
// and the runs table with every column we use.
std::unique_ptr<Db> open_checked(const fs::path& file) {
    // Opening alone proves little, since SQLite reads the file's content only at first use. Hence
    // the steps after it: the pages, then the table, then its columns.
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    // Never through a link, never something that is not a plain file.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) throw Damaged("not a regular file");
    auto db = std::make_unique<Db>(file);
    {
        Statement check(*db, "PRAGMA quick_check");
        if (!check.step() || check.text(0) != "ok") throw Damaged("the database check failed");
    }
    db->exec(SCHEMA);
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, whatever its columns.
    // Preparing this query is the test, as a missing column fails there; it is not stepped.
    Statement columns(*db, std::string("SELECT ") + COLUMNS + " FROM runs LIMIT 0");
    return db;
}

// Moves a damaged history (and the journal that belongs to it) aside.
bool move_aside(const fs::path& file) {
    std::error_code ec;
    // A journal left beside the old name could be taken by SQLite as the new database's own and be
    // played back into it.
    for (const char* ending : {"-journal", "-wal"}) {
        fs::path sidecar = file;
        sidecar += ending;
        if (fs::exists(fs::symlink_status(sidecar, ec))) common::move_aside_unreadable(sidecar);
    }
    return common::move_aside_unreadable(file);
}

// Runs `work` on a proven history. A damaged one is moved aside and a new one made
// (told once in the activity log); `note` gets that line. Throws what remains.
template <class Work>
void with_history(Work&& work, std::string& note) {
    // work may run twice: damage met halfway sends it to the new file, so it must reset what it
    // has collected. The first db lives inside the try block and is closed before the file is
    // moved. The note is set before the second attempt, so the caller has it even if that one
    // throws, and damage found then is passed on.
    fs::path file = history_file();
    fs::create_directories(file.parent_path());
    try {
        auto db = open_checked(file);
        work(*db);
        return;
    } catch (const Damaged& e) {
        // A file that only could not be opened because the folder is not ours to
        // write is no damage to the file: nothing to move.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) throw;
        if (!move_aside(file))
            throw std::runtime_error(std::string("the damaged history could not be set aside: ") + e.what());
        note = std::string("The backup history could not be read (") + e.what() +
               ") - it was set aside and a new one started.";
    }
    auto db = open_checked(file);
    work(*db);
}

}  // namespace

fs::path history_file() { return common::appdata_dir() / "history.sqlite3"; }

fs::path run_mark_file() { return common::appdata_dir() / "run-under-way.json"; }

std::string mark_run_under_way(const RunRecord& run) {
    try {
        Json mark{{"started", run.started}, {"phone", run.phone}, {"udid", run.udid},
                  {"mode", run.mode},       {"engine", run.engine}, {"trial", run.trial}};
        fs::path file = run_mark_file();
        fs::create_directories(file.parent_path());
        fs::path tmp = file;
        // In the same folder as the mark, and so on the same file system, which replacing a file
        // by a rename needs.
        tmp += ".tmp";
        platform::write_file_atomic(file, tmp, json_text(mark, 2));
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

void clear_run_mark() {
    std::error_code ec;
    fs::remove(run_mark_file(), ec);
}

std::optional<RunRecord> leftover_run_mark() {
    try {
        fs::path file = run_mark_file();
        std::error_code ec;
        auto status = fs::symlink_status(file, ec);
        if (ec || !fs::exists(status)) return std::nullopt;
        RunRecord run;
        // When the mark says nothing readable, its own time is the run's start.
        auto written = fs::last_write_time(file, ec);
        // The file clock may count from another epoch than the system clock, so the time is
        // carried over as its distance from now: a mark written 60 seconds ago gives the system
        // time less 60.
        if (!ec)
            run.started = std::chrono::duration_cast<std::chrono::seconds>(
                              (written - fs::file_time_type::clock::now() + std::chrono::system_clock::now())
                                  .time_since_epoch())
                              .count();
        bool missing = false;
        // A link or a folder is not read, and broken JSON gives a discarded value instead of an
        // exception. Either way the is_object test below returns a record with just the file's
        // time.
        auto text = fs::is_regular_file(status) ? platform::read_regular_file(file, missing) : std::nullopt;
        Json mark = text ? Json::parse(*text, nullptr, /*allow_exceptions=*/false) : Json();
        if (!mark.is_object()) return run;
        auto text_of = [&](const char* key, std::string& out) {
            auto it = mark.find(key);
            if (it != mark.end() && it->is_string()) out = it->get<std::string>();
        };
        // A start that is not a whole number above 0 leaves the file's own time in place.
        auto it = mark.find("started");
        if (it != mark.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) run.started = it->get<std::int64_t>();
        text_of("phone", run.phone);
        text_of("udid", run.udid);
        text_of("mode", run.mode);
        text_of("engine", run.engine);
        it = mark.find("trial");
        if (it != mark.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) run.trial = it->get<std::int64_t>();
        if (run.mode != "photos" && run.mode != "messages" && run.mode != "both") run.mode = "";
        if (run.engine != "usb" && run.engine != "icloud") run.engine = "";
        return run;
    } catch (const std::exception&) {
        return RunRecord{};
    }
}

std::string record_run(const RunRecord& run) {
    std::string note, failure;
    try {
        std::lock_guard lock(history_mutex());
        with_history(
            [&](Db& db) {
                // Takes the write lock at once, so the wait for another connection happens here.
                // The insert and the pruning are then saved together or not at all.
                db.exec("BEGIN IMMEDIATE");
                try {
                    Statement insert(db, std::string("INSERT INTO runs (") + COLUMNS +
                                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
                    insert.bind(1, run.started);
                    insert.bind(2, run.ended);
                    insert.bind(3, run.phone);
                    insert.bind(4, run.udid);
                    insert.bind(5, run.mode);
                    insert.bind(6, run.engine);
                    insert.bind(7, run.trial);
                    insert.bind(8, run.items);
                    insert.bind(9, run.bytes);
                    insert.bind(10, run.messages);
                    insert.bind(11, run.outcome);
                    insert.bind(12, run.text);
                    insert.bind(13, run.done);
                    insert.step();
                    // With a newest id of 10001 this deletes ids up to 1 and leaves 2 to 10001, at
                    // most 10000 rows. Before that the bound is 0 or less and no assigned id
                    // matches.
                    Statement prune(db, "DELETE FROM runs WHERE id <= (SELECT max(id) FROM runs) - ?");
                    prune.bind(1, HISTORY_KEPT);
                    prune.step();
                    db.exec("COMMIT");
                } catch (...) {
                    // Called directly and not through exec, as an error here must not replace the
                    // one being rethrown. Both statements are finalized by now, because they lived
                    // in the try block.
                    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                    throw;
                }
            },
            note);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Logged after the try block, when the mutex is free again, and also when the run could not be
    // stored in the new file.
    if (!note.empty()) log_line("warn", note);
    return failure;
}

Json recent_runs(std::int64_t limit) {
    Json rows = Json::array();
    std::string note;
    try {
        std::lock_guard lock(history_mutex());
        with_history(
            [&](Db& db) {
                // Starts afresh because with_history may run this twice; rows read before the
                // damage was met would otherwise stay in the list.
                rows = Json::array();
                Statement select(db, std::string("SELECT ") + COLUMNS + " FROM runs ORDER BY id DESC LIMIT ?");
                select.bind(1, limit);
                while (select.step()) {
                    // A clock set back during a run can put the end before the start, and the
                    // duration is then 0: 1000 to 1090 gives 90, 1000 to 940 gives 0.
                    std::int64_t started = select.integer(0), ended = select.integer(1);
                    rows.push_back(Json{{"started", started},
                                        {"ended", ended},
                                        {"when", last_backup_when(static_cast<std::time_t>(started))},
                                        {"duration", ended > started ? ended - started : 0},
                                        {"phone", select.text(2)},
                                        {"udid", select.text(3)},
                                        {"mode", select.text(4)},
                                        {"engine", select.text(5)},
                                        {"trial", select.integer(6)},
                                        {"items", select.optional_integer(7)},
                                        {"bytes", select.optional_integer(8)},
                                        {"messages", select.optional_integer(9)},
                                        {"outcome", select.text(10)},
                                        {"text", select.text(11)},
                                        {"done", select.text(12)}});
                }
            },
            note);
    } catch (const std::exception&) {
        // Drops rows read before the failure, so a partial list is not returned.
        rows = Json::array();
    }
    if (!note.empty()) log_line("warn", note);
    return rows;
}

}  // namespace velmora::webapp
