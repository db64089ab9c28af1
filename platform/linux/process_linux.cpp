// Child processes on Linux: posix_spawn with pipes, close-on-exec everywhere so a
// child never holds another child's pipe open.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace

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

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw os_failure("cannot start " + argv[0], rc);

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
