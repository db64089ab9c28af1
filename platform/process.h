#pragma once
// The one launcher of child processes whose output the application reads: started
// without a shell (arguments are passed as they are), standard input from the null
// device, standard error merged into standard output, which the parent reads from
// one pipe. The Windows launcher starts children without a window. The child leads
// its own process group, so a kill also ends what it started itself.
//
// Threading: one object is used by one thread at a time; separate objects are
// independent. The pipe is closed-on-exec, so children started by other threads at
// the same moment do not hold it open.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::platform {

class ChildProcess {
public:
    // Starts argv[0] (a path, or a bare name looked up in PATH). Throws
    // velmora::Failure (kind "OSError") when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // Kills a child still running and reaps it; closes the pipe.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output without its "\n" (a final line without one counts
    // too); false once the output has ended. Blocks while the child writes nothing.
    // Throws Failure ("OSError") when reading fails.
    bool read_line(std::string& line);

    // Waits at most `timeout` for the child to exit; its exit status (128 + signal
    // number after a signal), or nullopt when the time ran out.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Ends the child and its process group at once (no clean-up in the child).
    void kill();

    bool running();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace velmora::platform
