#pragma once
// Every thread the program starts, and the one helper that starts the detached ones.
//
// The threads (named as the code names their function):
//   main              the window's event loop (platform/window.h), or in headless
//                     mode the loopback server's accept loop; every bridge call.
//   bridge workers    the loopback server's connections (webapp/server.cpp), at
//                     most a fixed number at once; ended by the server's shutdown.
//   run               one backup run at a time (webapp/backup_run.cpp: run_backup):
//                     the photo copy, the deletion step, the device backup and
//                     export, the iCloud download. Stop is a flag it reads.
//     photo read-ahead    reads the next chunk of a large phone file while the run
//                         writes the last one (backend/photo_copy.cpp); joined.
//     folder walkers      list the phone's folders in parallel (device/afc_walk.cpp);
//                         joined before the listing returns.
//     backup ticker       counts the device backup's folder while the phone sends it
//                         (backend/messages.cpp); ended by the run.
//     attachment lanes    copy the export's attachments (messages_export/
//                         attachments.cpp); joined before the export returns.
//   checks            the pre-flight checks, again after a plug or unplug
//                     (webapp/check_runner.cpp).
//   device watcher    notices plug, unplug and trust every few seconds (webapp).
//     device listing      asks the device service for the phones with a bounded
//                         wait (device/imobiledevice.cpp); left to end by itself
//                         when the wait runs out.
//   notice watcher    the desktop notification when a run ends behind the window.
//   update check      the signed update information at start (updater/check.cpp).
//   update download   the installer's download and proof (webapp/update_flow.cpp).
//   sign-in reader    the output of icloudpd while it signs in (icloud/signin.cpp).
//   start-up tidy     removes the deletion channel's batch folders of dead processes.
//   demo              the demo run's made-up progress, in demo mode only.
//   close after stop  stops the run, waits for its history row, closes the window.
//   journal flusher   writes the manifest's journal to the disk behind the run
//                     (manifest_journal.cpp); one at a time, ended when idle.
//   notifier          the desktop notification service's loop (platform/), and in
//                     platform/linux/process_linux.cpp the child-process spawner and
//                     the reaper of a killed child: owned by their objects.
//
// Locks, outermost first; a lock is never taken while one below it is held:
//   1. the options' save order (webapp/state.cpp), taken before the state lock;
//   2. webapp::state_lock(), recursive: the page's state record and the run's flags;
//   3. leaf locks, each held only around its own data and never while waiting for
//      another thread: the settings and path locks (common.cpp), the history lock
//      (webapp/history.cpp), the manifest stores' and each store's (manifest.h) and
//      its journal's, the device services' choice (webapp/services.cpp), the
//      progress clock, the update settings, the sign-in session, a device
//      connection's request lock and the AFC handle lock.
#include <atomic>
#include <thread>

namespace velmora {

// Starts `fn` on a background thread that never keeps the process alive. Throws
// std::system_error when no thread can be started (then nothing runs).
template <typename Fn>
void start_daemon(Fn&& fn);

// Threads started by start_daemon whose function has not returned yet. Tests wait
// for it to reach zero, so no worker writes into the next test's state.
int workers_in_flight();

namespace detail {
std::atomic<int>& worker_count();
}

template <typename Fn>
void start_daemon(Fn&& fn) {
    ++detail::worker_count();
    try {
        std::thread([work = std::forward<Fn>(fn)]() mutable {
            struct Done {
                ~Done() { --detail::worker_count(); }
            } done;
            work();
        }).detach();
    } catch (...) {
        --detail::worker_count();
        throw;
    }
}

}  // namespace velmora
