// Child processes on Linux: fork and exec with pipes, close-on-exec everywhere so a
// child never holds another child's pipe open.
//
// A child ends with the application through a parent-death signal (SIGKILL). Linux
// sends it when the thread that forked ends, not the process, and programs are asked
// for from worker threads that end when their job does; so every fork happens on one
// spawner thread that lives as long as the process.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "platform/failure.h"

extern char** environ;

namespace velmora::platform {
namespace {

Failure os_failure(const std::string& what, int error) {
    return velmora::os_failure(what + ": " + std::strerror(error), error);
}

// Moves a descriptor above the standard streams (keeping close-on-exec): in a process
// started with one of them closed, a pipe would otherwise take its number and be
// overwritten when the child sets up its streams.
// -1 (errno set) when that fails; `fd` is closed either way once moved.
int above_standard_streams(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw os_failure("cannot make a pipe", errno);
        read = above_standard_streams(fds[0]);
        int error = errno;
        write = above_standard_streams(fds[1]);
        if (write < 0) error = errno;
        if (read < 0 || write < 0) {
            if (read >= 0) close(read);
            if (write >= 0) close(write);
            throw os_failure("cannot make a pipe", error);
        }
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
    int take_read() { return std::exchange(read, -1); }
    int take_write() { return std::exchange(write, -1); }
};

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// A write to a pipe whose reader may be gone: EPIPE comes back rather than SIGPIPE
// ending this process, whatever its signal handling. The signal, held back in this
// thread meanwhile, is taken back when the write raised it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    ssize_t n = ::write(fd, data, size);
    int error = errno;
    if (n < 0 && error == EPIPE) {
        timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

// Everything the child does between fork and exec, worked out beforehand: the child
// of a process with threads may only make async-signal-safe calls, so it allocates
// nothing and reads no shared state.
struct ExecPlan {
    std::vector<std::string> paths;  // where the program may be, in the order execvp tries
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    Stdio input = Stdio::null;
    Stdio output = Stdio::null;
    int input_fd = -1;   // read end of the input pipe
    int output_fd = -1;  // write end of the output pipe
    bool merge_errors = true;
    bool new_session = false;
    std::uint64_t address_space = 0;
    bool ends_with_app = true;
    pid_t parent = -1;
    int report_fd = -1;  // close-on-exec: the child writes an ExecFailure when it cannot exec
};

enum class Step : int { exec, limit, setup };

struct ExecFailure {
    Step step;
    int error;
};

// The paths execvp would try for `program`, in order: the program itself when it
// names a folder, else each folder of PATH (the default search path without one).
std::vector<std::string> search_paths(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (true) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        paths.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return paths;
}

// Opens the null device onto `target`. Async-signal-safe.
bool null_onto(int target, int flags) {
    int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return false;
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    bool ok = dup2(fd, target) >= 0;
    close(fd);
    return ok;
}

// Tells the parent which step failed, with errno, and ends the child.
[[noreturn]] void report_and_exit(int report_fd, Step step) {
    ExecFailure failure{step, errno};
    ssize_t n = write(report_fd, &failure, sizeof failure);
    (void)n;
    _exit(127);
}

// The child's side of the fork. Async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& plan, const char* const* paths) {
    auto fail = [&](Step step) { report_and_exit(plan.report_fd, step); };
    if (plan.ends_with_app) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(Step::setup);
        // The application may have ended before the signal was asked for.
        if (getppid() != plan.parent) _exit(127);
    }
    if (plan.new_session && setsid() < 0) fail(Step::setup);
    if (plan.input == Stdio::pipe && dup2(plan.input_fd, 0) < 0) fail(Step::setup);
    if (plan.input == Stdio::null && !null_onto(0, O_RDONLY)) fail(Step::setup);
    if (plan.output == Stdio::pipe && dup2(plan.output_fd, 1) < 0) fail(Step::setup);
    if (plan.output == Stdio::null && !null_onto(1, O_WRONLY)) fail(Step::setup);
    if (plan.output != Stdio::inherit) {
        if (plan.merge_errors ? dup2(1, 2) < 0 : !null_onto(2, O_WRONLY)) fail(Step::setup);
    }
    if (plan.address_space > 0) {
        rlimit limit{plan.address_space, plan.address_space};
        if (setrlimit(RLIMIT_AS, &limit) != 0) fail(Step::limit);
    }
    // Default handling of every signal and none blocked, whatever this process set up
    // for its own threads (the spawner blocks them all).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (signal_number != SIGKILL && signal_number != SIGSTOP) sigaction(signal_number, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // execvp's search: a folder that cannot hold the program is passed over; one that
    // refuses access is remembered in case no other has it.
    int error = ENOENT;
    bool denied = false;
    for (const char* const* path = paths; *path; ++path) {
        execve(*path, plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
            break;
        }
    }
    errno = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
    report_and_exit(plan.report_fd, Step::exec);
}

struct Spawned {
    pid_t pid = -1;
    Step step = Step::exec;
    int error = 0;
};

// Forks and execs on the calling thread (the spawner); the child's failure to get as
// far as exec comes back through a close-on-exec pipe.
Spawned fork_exec(ExecPlan& plan) {
    std::vector<const char*> paths;
    for (const auto& path : plan.paths) paths.push_back(path.c_str());
    paths.push_back(nullptr);
    int report_read, report_write;
    try {
        Pipe report;
        report_read = report.take_read();
        report_write = report.take_write();
    } catch (const Failure& e) {
        return {-1, Step::setup, e.os_error()};
    }
    plan.report_fd = report_write;
    pid_t pid = fork();
    if (pid == 0) exec_child(plan, paths.data());
    int fork_error = errno;
    close(report_write);
    if (pid < 0) {
        close(report_read);
        return {-1, Step::setup, fork_error};
    }
    ExecFailure failure{};
    ssize_t n;
    while ((n = read(report_read, &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report_read);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {-1, failure.step, failure.error};
    }
    return {pid};
}

// The one thread that forks. Created on first use and never ended, so a child's
// parent-death signal fires only when the whole process ends. Callers hand it a plan
// and wait for the answer under its lock.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: its thread runs to the end. A process forked from this one
        // (without exec) has no such thread and makes its own.
        static std::mutex made;
        static Spawner* spawner = nullptr;
        static pid_t owner = 0;
        std::lock_guard lock(made);
        if (!spawner || owner != ::getpid()) {
            spawner = new Spawner();
            owner = ::getpid();
        }
        return *spawner;
    }

    Spawned spawn(ExecPlan& plan) {
        Job job{&plan};
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        changed_.notify_all();
        changed_.wait(lock, [&] { return job.done; });
        return job.result;
    }

private:
    struct Job {
        ExecPlan* plan;
        Spawned result{};
        bool done = false;
    };

    Spawner() { std::thread([this] { run(); }).detach(); }

    void run() {
        // Signals are for the application's other threads; a child unblocks them once
        // it has set their default handling.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            Spawned result = fork_exec(*job->plan);
            lock.lock();
            job->result = result;
            job->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
};

}  // namespace

std::int64_t current_process_id() { return ::getpid(); }

bool process_exists(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const ProcessOptions& options) {
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->launch(argv, options);
    return child;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.output = Stdio::pipe;
    options.new_session = true;
    launch(argv, options);
}

void ChildProcess::launch(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw velmora::os_failure("no program given", EINVAL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The environment, with the variables asked for in place of inherited ones.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = std::any_of(options.environment.begin(), options.environment.end(), [&](const auto& kv) {
            return entry.size() > kv.first.size() && entry.substr(0, kv.first.size()) == kv.first &&
                   entry[kv.first.size()] == '=';
        });
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::optional<Pipe> in, out;
    if (options.input == Stdio::pipe) in.emplace();
    if (options.output == Stdio::pipe) out.emplace();

    ExecPlan plan;
    plan.paths = search_paths(argv[0]);
    plan.argv = args.data();
    plan.envp = envp.data();
    plan.input = options.input;
    plan.output = options.output;
    plan.input_fd = in ? in->read : -1;
    plan.output_fd = out ? out->write : -1;
    plan.merge_errors = options.merge_errors;
    plan.new_session = options.new_session;
    plan.address_space = options.address_space_limit;
    plan.ends_with_app = options.ends_with_app;
    plan.parent = ::getpid();

    Spawned spawned = Spawner::instance().spawn(plan);
    if (spawned.pid < 0) {
        if (spawned.step == Step::limit) throw os_failure("cannot limit the memory of " + argv[0], spawned.error);
        throw os_failure("cannot start " + argv[0], spawned.error);
    }

    pid_ = spawned.pid;
    own_group_ = options.new_session;
    if (in) input_fd_ = in->take_write();
    if (out) output_fd_ = out->take_read();
}

bool ChildProcess::read_line(std::string& line) {
    while (true) {
        auto nl = line_buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(line_buffer_, 0, nl);
            line_buffer_.erase(0, nl + 1);
            return true;
        }
        if (line_eof_) {
            if (line_buffer_.empty()) return false;
            line = std::move(line_buffer_);
            line_buffer_.clear();
            return true;
        }
        char chunk[4096];
        std::size_t n = read_output(chunk, sizeof chunk);
        if (n == 0) line_eof_ = true;
        else line_buffer_.append(chunk, n);
    }
}

LineRead ChildProcess::read_line_for(std::string& line, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Only what came since the last look is searched: a long line costs its length once.
        auto nl = line_buffer_.find('\n', line_scanned_);
        line_scanned_ = nl == std::string::npos ? line_buffer_.size() : 0;
        if (nl != std::string::npos && nl > MAX_LINE) nl = std::string::npos;
        if (nl != std::string::npos || line_buffer_.size() >= MAX_LINE) {
            std::size_t take = nl != std::string::npos ? nl : MAX_LINE;
            line.assign(line_buffer_, 0, take);
            line_buffer_.erase(0, nl != std::string::npos ? nl + 1 : take);
            line_scanned_ = 0;
            return LineRead::line;
        }
        if (line_eof_ || output_fd_ < 0) {
            if (line_buffer_.empty()) return LineRead::end;
            line = std::move(line_buffer_);
            line_buffer_.clear();
            line_scanned_ = 0;
            return LineRead::line;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return LineRead::timeout;
        pollfd p{output_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw os_failure("cannot wait for the program's output", errno);
        }
        if (ready == 0) return LineRead::timeout;
        char chunk[4096];
        std::size_t n = read_output(chunk, sizeof chunk);
        if (n == 0) line_eof_ = true;
        else line_buffer_.append(chunk, n);
    }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    int code = status_.value_or(-1);
    return code < 0 ? 128 - code : code;
}

ChildProcess::~ChildProcess() {
    if (!detached_ && pid_ > 0) {
        kill();
        reap(true);
    }
    if (input_fd_ >= 0) close(input_fd_);
    if (output_fd_ >= 0) close(output_fd_);
}

std::size_t ChildProcess::read_output(char* buffer, std::size_t size) {
    if (output_fd_ < 0) return 0;
    while (true) {
        ssize_t n = ::read(output_fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_failure("cannot read the program's output", errno);
    }
}

void ChildProcess::write_input(std::string_view data) {
    std::lock_guard lock(mutex_);
    if (input_fd_ < 0) throw os_failure("the program's input is closed", EPIPE);
    while (!data.empty()) {
        // MSG_NOSIGNAL is for sockets; SIGPIPE is ignored by the application, and
        // the EPIPE below reports a program that has gone.
        ssize_t n = ::write(input_fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_failure("cannot write to the program", errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_input() {
    std::lock_guard lock(mutex_);
    if (input_fd_ >= 0) close(input_fd_);
    input_fd_ = -1;
}

bool ChildProcess::reap(bool block) {
    if (pid_ <= 0) return true;
    if (block) {
        // Wait for the end without collecting it and without the lock, so kill()
        // stays possible meanwhile; the id cannot be reused until it is collected.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    std::lock_guard lock(mutex_);
    if (status_) return true;
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = exit_code(status);
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // Collected elsewhere (should not happen): count it as ended.
        status_ = -1;
        return true;
    }
}

Exchanged ChildProcess::exchange(std::string_view input, std::size_t max_output, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto left_ms = [&] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return int(std::clamp<std::int64_t>(left, 0, 1 << 30));
    };
    Exchanged result;
    if (input_fd_ < 0 || output_fd_ < 0) throw os_failure("the program has no input or output pipe", EINVAL);
    // Not blocking: a program that stops reading must not hold this thread past the deadline.
    fcntl(input_fd_, F_SETFL, fcntl(input_fd_, F_GETFL) | O_NONBLOCK);
    if (input.empty()) close_input();

    char buffer[1 << 16];
    bool output_open = true;
    while (output_open) {
        int wait_ms = left_ms();
        if (wait_ms == 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[2] = {{output_fd_, POLLIN, 0}, {input_fd_, POLLOUT, 0}};
        int r = poll(fds, input_fd_ >= 0 ? 2 : 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw os_failure("cannot wait for the program", errno);
        }
        if (input_fd_ >= 0 && fds[1].revents) {
            ssize_t n = write_without_sigpipe(input_fd_, input.data(), std::min<std::size_t>(input.size(), 1 << 16));
            if (n > 0) input.remove_prefix(std::size_t(n));
            // EPIPE: the program stopped reading; what it made of that is in its output.
            bool gone = n < 0 && errno != EAGAIN && errno != EINTR;
            if (input.empty() || gone) close_input();
        }
        if (fds[0].revents) {
            ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
            if (n == 0) {
                output_open = false;
            } else if (n > 0) {
                if (result.output.size() + std::size_t(n) > max_output) {
                    result.output_too_long = true;
                    break;
                }
                result.output.append(buffer, std::size_t(n));
            } else if (errno != EINTR && errno != EAGAIN) {
                throw os_failure("cannot read the program's output", errno);
            }
        }
    }
    close_input();
    // The output is closed; the end itself follows at once from a program that exits.
    auto pause = std::chrono::milliseconds(1);
    while (!result.timed_out && !result.output_too_long && !reap(false)) {
        if (left_ms() == 0) result.timed_out = true;
        else std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left_ms())));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (result.timed_out || result.output_too_long) {
        kill();
        reap(true);
        return result;
    }
    std::lock_guard lock(mutex_);
    result.exit_code = status_.value_or(-1);
    return result;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    // Never started: -1 would signal every process we may signal.
    if (pid_ <= 0) return;
    // Once collected, the id may belong to another process: never signal it then.
    if (status_) return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
    reap(true);
    std::lock_guard lock(mutex_);
    return status_.value_or(-1);
}

void ChildProcess::detach() {
    detached_ = true;
    pid_t pid = pid_;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace velmora::platform
