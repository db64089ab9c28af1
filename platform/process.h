#pragma once
// Child processes: the one way the application starts outside programs, with each
// standard stream inherited, tied to the null device or piped to us.
//
// Threading: `start` is safe from any thread, also one that ends right after (a
// program's life is not tied to the thread that asked for it). One thread may read
// the output while others write the input, test `running`, `kill` or `wait`; the exit
// status is collected once, under the object's own lock, so a killed process id is
// never reused by mistake.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform {

enum class Stdio { inherit, null, pipe };

struct ProcessOptions {
    Stdio input = Stdio::null;
    // Standard output; standard error goes to the same place when `merge_errors`.
    Stdio output = Stdio::null;
    bool merge_errors = true;
    // Start the program in a session of its own: no controlling terminal (so it can
    // never prompt on the user's terminal) and one process group that `kill` ends whole.
    bool new_session = false;
    // The most address space the program may map (RLIMIT_AS), in bytes; 0 for no
    // limit. Set before the program is loaded, so all of its work, including what it
    // takes from its input pipe, is done within the limit. A program it cannot be set
    // on is not started (start throws).
    std::uint64_t address_space_limit = 0;
    // The program is killed (SIGKILL) when this process ends, however it ends, so that
    // nothing it started goes on working unwatched (an iCloud download that deletes,
    // say). Off only for hand-offs meant to outlive us: the installer, a desktop opener.
    bool ends_with_app = true;
    // Variables set in the program's environment on top of this process's own
    // (a name given here replaces the inherited value).
    std::vector<std::pair<std::string, std::string>> environment;
};

// What ChildProcess::read_line_for got.
enum class LineRead { line, timeout, end };

// What `ChildProcess::exchange` saw.
struct Exchanged {
    std::string output;  // everything read, at most max_output bytes
    // The exit code (as `wait` gives it) of a program that ended by itself.
    std::optional<int> exit_code;
    bool timed_out = false;        // killed when the time ran out
    bool output_too_long = false;  // killed when its output passed max_output
};

// This process's id, and whether a process of the given id runs now (a process
// that is gone, or an id never used, is false). Safe from any thread.
std::int64_t current_process_id();
bool process_exists(std::int64_t pid);

class ChildProcess {
public:
    // Starts argv[0] (searched on PATH when it holds no slash) with the remaining
    // arguments, passed as they are, never through a shell. Throws velmora::Failure
    // from the system (os_failure) with os_error() set (ENOENT for a program that is
    // not there; ERROR_FILE_NOT_FOUND on Windows, which runs .exe and .com programs
    // only: a batch file would read its arguments through cmd.exe).
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const ProcessOptions& options);

    // The common case: input from the null device, output and errors on one pipe,
    // the child leading its own process group (a kill ends what it started too).
    explicit ChildProcess(const std::vector<std::string>& argv);

    // Kills a process that is still running and collects it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reads what the output pipe holds now (waiting until something arrives), at most
    // `size` bytes. 0 at the end of the output. Throws an os_failure on errors.
    std::size_t read_output(char* buffer, std::size_t size);

    // The next line of output without its "\n" (a final line without one counts
    // too); false once the output has ended. Not to be mixed with read_output.
    bool read_line(std::string& line);
    // The same, waiting at most `timeout` for the line to be complete. A line longer
    // than MAX_LINE bytes comes in pieces of that size, so a program that never ends
    // its line cannot make this process hold all it writes.
    LineRead read_line_for(std::string& line, std::chrono::milliseconds timeout);
    static constexpr std::size_t MAX_LINE = 65536;
    // What read_line_for has read of the next line so far (never a line break, less
    // than MAX_LINE bytes): after a timeout, say, a prompt waiting for an answer.
    std::string_view pending_line() const { return line_buffer_; }

    // Waits at most `timeout` for the end: the exit status (128 + signal number
    // after a signal), or nullopt when the time ran out.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Writes all of `data` to the input pipe. Throws an os_failure when the
    // program closed its input or ended (EPIPE), or there is no input pipe.
    void write_input(std::string_view data);
    // Closes the input pipe: the program reads end of input.
    void close_input();

    // Feeds `input` to the input pipe (then closes it) while gathering the output,
    // until the program has closed its output and ended. Kills the program (its whole
    // group when it has a session of its own) once `timeout` has passed or its output
    // outgrows `max_output`; a program that stops reading its input is no reason to
    // wait longer. Needs both pipes; not to be mixed with the other reads and writes.
    Exchanged exchange(std::string_view input, std::size_t max_output, std::chrono::milliseconds timeout);

    bool running();
    // SIGKILL to the process (its whole group when it has a session of its own).
    // Does nothing once it has ended; errors are ignored.
    void kill();
    // Waits for the end. The exit code, or minus the signal number that ended it.
    int wait();

    // Lets the process run on alone; a background thread collects it when it ends.
    void detach();

private:
    ChildProcess() = default;
    void launch(const std::vector<std::string>& argv, const ProcessOptions& options);
    // Collects the exit status when the process has ended; `block` waits for it.
    bool reap(bool block);

    pid_t pid_ = -1;
    bool own_group_ = false;
    int input_fd_ = -1;   // Linux
    int output_fd_ = -1;  // Linux
    // Windows: the process, the job that holds it and what it starts, and our ends of
    // its pipes (HANDLEs; null when there is none).
    void* process_handle_ = nullptr;
    void* job_handle_ = nullptr;
    void* input_handle_ = nullptr;
    void* output_handle_ = nullptr;
    std::mutex mutex_;  // guards status_, input_fd_, input_handle_
    std::optional<int> status_;
    bool detached_ = false;
    std::string line_buffer_;
    std::size_t line_scanned_ = 0;  // bytes of line_buffer_ known to hold no line break
    bool line_eof_ = false;
};

}  // namespace velmora::platform
