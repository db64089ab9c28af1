// Child processes on Linux: posix_spawn with pipes, close-on-exec everywhere so a
// child never holds another child's pipe open.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "platform/failure.h"

extern char** environ;

namespace velmora::platform {
namespace {

Failure os_failure(const std::string& what, int error) {
    return Failure("OSError", what + ": " + std::strerror(error), error);
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw os_failure("cannot make a pipe", errno);
        read = fds[0];
        write = fds[1];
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
    if (argv.empty()) throw Failure("OSError", "no program given", EINVAL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::optional<Pipe> in, out;
    if (options.input == Stdio::pipe) in.emplace();
    if (options.output == Stdio::pipe) out.emplace();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, in->read, 0);
    if (options.input == Stdio::null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.output == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, out->write, 1);
    if (options.output == Stdio::null) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.merge_errors) {
        if (options.output != Stdio::inherit) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (options.output != Stdio::inherit) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    // The child starts with default signal handling and nothing blocked, whatever
    // this process set up for its own threads.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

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

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw os_failure("cannot start " + argv[0], rc);

    if (options.address_space_limit > 0) {
        // posix_spawn cannot set limits; the program has only just started and has
        // been given no input yet.
        rlimit limit{options.address_space_limit, options.address_space_limit};
        if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
            int error = errno;
            if (options.new_session) ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw os_failure("cannot limit the memory of " + argv[0], error);
        }
    }

    pid_ = pid;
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
        auto nl = line_buffer_.find('\n');
        if (nl != std::string::npos || line_buffer_.size() >= MAX_LINE) {
            std::size_t take = nl != std::string::npos ? nl : MAX_LINE;
            line.assign(line_buffer_, 0, take);
            line_buffer_.erase(0, nl != std::string::npos ? nl + 1 : take);
            return LineRead::line;
        }
        if (line_eof_ || output_fd_ < 0) {
            if (line_buffer_.empty()) return LineRead::end;
            line = std::move(line_buffer_);
            line_buffer_.clear();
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
