#pragma once
// How the process starts and is asked to end. One implementation per OS
// (platform/linux/app_lifetime_linux.cpp).
namespace velmora::platform {

// Call first in main, before any thread starts: on Linux a write to a closed socket
// or pipe then fails with an error instead of ending the process, and the end
// requests (SIGINT, SIGTERM) are held back in every thread that starts later, so
// that wait_for_end_request alone receives them. On Windows the process takes the
// mark (a named mutex) by which the installer knows that the application runs.
void prepare_process();

// Blocks until the user or the system asks this process to end (Ctrl+C, SIGTERM; on
// Windows the console's close and Ctrl+C events). For the headless mode's main thread.
void wait_for_end_request();

// Lets the calling thread receive end requests as usual again (the window's thread:
// closing from the terminal then ends the program at once).
void take_end_requests_normally();

}  // namespace velmora::platform
