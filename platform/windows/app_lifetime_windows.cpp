// Windows ends a console program through its control handler, which runs on a thread
// of its own: the handler only signals the event the headless wait sleeps on.
//
// The running application holds a named mutex for as long as it lives (the system
// lets it go however the process ends): the installer waits for it to go before it
// replaces the program's files (packaging/windows/velmora.nsi names it too).
#include <windows.h>

#include "platform/app_lifetime.h"

namespace velmora::platform {
namespace {

HANDLE end_event() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(end_event());
    return TRUE;
}

}  // namespace

void prepare_process() {
    // Never closed: it must outlive every thread of the application.
    static HANDLE running = CreateMutexW(nullptr, FALSE, L"Local\\Velmora-Running");
    (void)running;
}

void wait_for_end_request() {
    HANDLE event = end_event();
    if (!event || !SetConsoleCtrlHandler(on_console_event, TRUE)) {
        // Without a way to hear the request the process waits to be ended outright.
        Sleep(INFINITE);
    }
    WaitForSingleObject(event, INFINITE);
}

void take_end_requests_normally() {}

}  // namespace velmora::platform
