/*
 * Makes SIGINT and SIGTERM something a thread can wait for: blocking them first lets threads
 * started later inherit the mask, so sigwait collects the signal instead of the default action
 * ending the process.
 */
#include "platform/app_lifetime.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace velmora::platform {
namespace {

sigset_t end_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void prepare_process() {
    sigset_t signals = end_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void wait_for_end_request() {
    sigset_t signals = end_signals();
    int received = 0;
    sigwait(&signals, &received);
}

void take_end_requests_normally() {
    sigset_t signals = end_signals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace velmora::platform
