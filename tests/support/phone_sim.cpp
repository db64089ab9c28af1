/*
 * Runs the phone simulator as a child process and talks to it over two pipes. Both constructors
 * make a work folder and end in start(), which forks, waits for the address line on the child's
 * output and publishes it in the environment. From then on command() writes one line and
 * read_line() fetches its answer, so answers are matched to commands by order alone. The work
 * folder also holds the child's stderr, which log() reads for error texts.
 */
#include "tests/support/phone_sim.h"

#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::testing {
namespace {

// mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
std::filesystem::path make_work_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-phone-sim-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

}  // namespace

PhoneSim::PhoneSim(const nlohmann::json& scenario) : work_dir_(make_work_dir()) {
    nlohmann::json written = scenario;
    // A script given as a list of steps goes to a file of its own beside the scenario.
    if (written.contains("devices") && written["devices"].is_array()) {
        int index = 0;
        for (auto& device : written["devices"]) {
            // Counts every device, with or without a script, so the second device's steps go to
            // backup_script_2.json even when the first has none.
            ++index;
            if (!device.is_object() || !device.contains("backup_script") || !device["backup_script"].is_array()) continue;
            const std::string name = "backup_script_" + std::to_string(index) + ".json";
            // The temporary stream closes at the end of the statement, so the file is complete
            // before the simulator starts.
            std::ofstream(work_dir_ / name) << device["backup_script"].dump(2);
            device["backup_script"] = name;
        }
    }
    auto file = work_dir_ / "scenario.json";
    std::ofstream(file) << written.dump(2);
    start(file);
}

PhoneSim::PhoneSim(const std::filesystem::path& scenario_file) : work_dir_(make_work_dir()) {
    start(scenario_file);
}

nlohmann::json PhoneSim::device(const std::string& udid, const std::filesystem::path& dcim, const std::string& name) {
    // Made absolute so that the folder does not depend on where the simulator resolves relative
    // paths.
    return {{"udid", udid}, {"name", name}, {"dcim", std::filesystem::absolute(dcim).string()},
            {"ios", "17.5"}, {"model", "iPhone15,2"}, {"connection", "USB"}, {"trust", "paired"},
            {"will_encrypt", false}};
}

void PhoneSim::start(const std::filesystem::path& scenario_file) {
    std::signal(SIGPIPE, SIG_IGN);  // a simulator that died must give an error, not kill the test
    const std::string program = std::string(VELMORA_BIN_DIR) + "/velmora-phone-sim";
    const std::string err_file = (work_dir_ / "stderr.txt").string();
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the raw pipe ends out of the simulator. Otherwise it would hold the
    // write end of its own input and could not see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test that crashes must not leave its simulator behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 survive the
        // exec.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        // Port 0 lets the system pick a free port, which the first output line then reports.
        execl(program.c_str(), program.c_str(), "--scenario", scenario_file.c_str(), "--port", "0",
              static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers inherited
        // from the test.
        _exit(127);
    }
    close(in_pipe[0]);
    // With the parent's write end closed, a simulator that dies shows up as end of file in
    // read_line() instead of a full timeout.
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];

    std::string line = read_line(15000);
    auto colon = line.rfind(':');
    if (line.rfind("127.0.0.1:", 0) != 0 || colon == std::string::npos)
        throw std::runtime_error("velmora-phone-sim did not start: " + log());
    address_ = line;
    port_ = std::atoi(line.c_str() + colon + 1);

    if (const char* prev = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        had_previous_env_ = true;
        previous_env_ = prev;
    }
    setenv("USBMUXD_SOCKET_ADDRESS", address_.c_str(), 1);
}

PhoneSim::~PhoneSim() {
    if (had_previous_env_) setenv("USBMUXD_SOCKET_ADDRESS", previous_env_.c_str(), 1);
    else if (!address_.empty()) unsetenv("USBMUXD_SOCKET_ADDRESS");
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits up to 200 times 10 ms, about two seconds, for a clean exit before SIGKILL.
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Once the loop has reaped the child, waitpid gives -1 and not 0, so SIGKILL goes only to
        // a child that still runs.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (from_child_ >= 0) close(from_child_);
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
}

std::string PhoneSim::read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            // Bytes after the newline stay buffered for the next call, as one read may bring more
            // than one line.
            buffered_.erase(0, nl + 1);
            return line;
        }
        // The deadline is fixed at entry, so interruptions and partial lines use up the same
        // allowance and do not renew it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("velmora-phone-sim did not answer in time");
        pollfd p{from_child_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll that timed out goes round once more and throws at the deadline test.
        if (r <= 0) continue;
        char buf[512];
        ssize_t n = read(from_child_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("velmora-phone-sim has exited: " + log());
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string PhoneSim::command(const std::string& line) {
    std::string out = line + "\n";
    if (write(to_child_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("velmora-phone-sim is gone");
    std::string answer = read_line(15000);
    // The space belongs to the test: a bare "ok" counts as a refusal.
    if (answer.rfind("ok ", 0) != 0) throw std::runtime_error("velmora-phone-sim refused \"" + line + "\": " + answer);
    return answer;
}

std::string PhoneSim::log() const {
    std::ifstream in(work_dir_ / "stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace velmora::testing
