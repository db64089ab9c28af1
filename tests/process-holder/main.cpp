// A stand-in for the application in the launcher's tests: starts a program through
// ChildProcess the way the application does, says "ready" once the thread that asked
// for it has gone, and waits to be killed. The program, in a session of its own with
// our input and output, reads a line and answers with its process id and that line.
//   velmora-process-holder thread    started from a worker thread that ends at once
//   velmora-process-holder main      started from the main thread
//   velmora-process-holder outlives  started as a hand-off that outlives us
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
    using namespace velmora::platform;
    std::string mode = argc > 1 ? argv[1] : "main";
    ProcessOptions options;
    options.input = Stdio::inherit;
    options.output = Stdio::inherit;
    options.new_session = true;
    options.ends_with_app = mode != "outlives";
    std::unique_ptr<ChildProcess> child;
    auto start = [&] {
        child = ChildProcess::start({"sh", "-c", "read line; echo \"$$ $line\"; exec sleep 600"}, options);
    };
    if (mode == "thread") {
        long tid = 0;
        std::thread([&] {
            tid = syscall(SYS_gettid);
            start();
        }).join();
        // Gone from the task list only once the kernel has finished its exit, which is
        // when a child tied to it would be signalled.
        std::string task = "/proc/self/task/" + std::to_string(tid);
        while (std::filesystem::exists(task)) usleep(1000);
    } else {
        start();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) pause();
}
