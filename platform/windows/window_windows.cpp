// The window host on Windows: the page in an app window of Microsoft Edge (there is
// no WebView2 SDK in this build; a WebView2 host would replace this file and keep the
// interface). Edge runs in a job of ours (it ends with us), with a profile of our own,
// and the application ends when its window closes.
//
// Threading: run_window's thread (the main thread) runs a message loop that watches
// Edge and runs work posted from other threads (the folder dialog needs a thread with
// a message loop and COM); the Window methods post there and wait where they answer.
#include "platform/window.h"

#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "platform/failure.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/edge_windows.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {
namespace windows {

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(value, n) : std::wstring();
}

bool is_file(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::filesystem::path app_path_from(HKEY root) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof value;
    if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    std::wstring path(value);
    if (path.size() > 1 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    return path;
}

}  // namespace

std::filesystem::path find_edge() {
    const std::filesystem::path relative = L"Microsoft\\Edge\\Application\\msedge.exe";
    for (const wchar_t* folder : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
        std::wstring base = variable(folder);
        if (!base.empty() && is_file(std::filesystem::path(base) / relative)) return std::filesystem::path(base) / relative;
    }
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        std::filesystem::path found = app_path_from(root);
        if (!found.empty() && found.is_absolute() && is_file(found)) return found;
    }
    return {};
}

std::vector<std::string> edge_app_command(const std::filesystem::path& edge, const std::string& url,
                                          const std::filesystem::path& profile, int width, int height) {
    return {to_utf8(edge.wstring()),
            "--app=" + url,
            "--user-data-dir=" + to_utf8(profile.wstring()),
            "--no-first-run",
            "--no-default-browser-check",
            "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
}

std::filesystem::path edge_profile_dir() { return data_base_dir() / "Velmora" / "EdgeProfile"; }

}  // namespace windows

namespace {

using windows::to_utf8;
using windows::to_wide;

constexpr UINT WM_RUN_POSTED = WM_APP + 1;

const wchar_t* const NO_EDGE =
    L"Velmora shows its window in Microsoft Edge, which is not installed on this PC.\n\n"
    L"Install Microsoft Edge from https://www.microsoft.com/edge, then start Velmora again.";

class EdgeWindow : public Window {
public:
    EdgeWindow(const WindowOptions& options, std::filesystem::path edge)
        : options_(options), edge_(std::move(edge)), gui_thread_(GetCurrentThreadId()) {}

    // Starts (or starts again) Edge's app window.
    void open() {
        std::error_code ec;
        std::filesystem::create_directories(windows::edge_profile_dir(), ec);
        ProcessOptions process;
        process.new_session = true;  // kill() ends Edge with every process it started
        auto command = windows::edge_app_command(edge_, options_.url, windows::edge_profile_dir(), options_.width,
                                                 options_.height);
        auto started = ChildProcess::start(command, process);
        std::lock_guard lock(mutex_);
        edge_process_ = std::move(started);
    }

    void minimize() override {
        post([this] {
            if (HWND window = find_window()) ShowWindow(window, SW_MINIMIZE);
        });
    }

    bool close() override {
        closing_.store(true);
        post([this] {
            if (HWND window = find_window()) PostMessageW(window, WM_CLOSE, 0, 0);
            else kill_edge();
        });
        return true;
    }

    std::optional<std::string> choose_folder(const std::string& start) override {
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = done->get_future();
        post([start, done] { done->set_value(pick_folder(start)); });
        return answer.get();
    }

    bool in_front() const override { return in_front_.load(); }

    void bring_to_front() override {
        post([this] {
            if (HWND window = find_window()) {
                if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
                SetForegroundWindow(window);
            }
        });
    }

    // The loop, on the GUI thread: runs posted work and watches Edge until the window
    // has closed for good.
    void run(const std::function<void()>& on_start) {
        bool started = false;
        while (true) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_RUN_POSTED) run_posted();
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            run_posted();
            if (!started) {
                started = true;
                if (on_start) on_start();
            }
            if (!edge_running() && window_closed()) return;
            HWND window = find_window();
            in_front_.store(window && GetForegroundWindow() == window);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        }
    }

    void forget() {
        in_front_.store(false);
        kill_edge();
    }

private:
    bool edge_running() {
        std::lock_guard lock(mutex_);
        return edge_process_ && edge_process_->running();
    }

    // Edge's window has gone. False while the application stays without it (the work
    // is winding down) or once the user chose to keep it (a new one opens); true when
    // the application ends now.
    bool window_closed() {
        if (closing_.load()) return true;
        if (stopping_) return false;
        if (!options_.before_close) return true;
        std::optional<CloseQuestion> question = options_.before_close();
        if (!question) return true;
        std::wstring text = to_wide(question->text + "\n\nYes: " + question->keep + "\nNo: " + question->stop);
        int answer = MessageBoxW(nullptr, text.c_str(), to_wide(question->title).c_str(),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1 | MB_SETFOREGROUND);
        if (answer == IDNO) {
            if (!options_.stop_then_close) return true;
            stopping_ = true;
            options_.stop_then_close();
            return false;
        }
        try {
            open();
        } catch (const Failure&) {
            return true;
        }
        return false;
    }

    void kill_edge() {
        std::lock_guard lock(mutex_);
        if (edge_process_) edge_process_->kill();
    }

    // Edge's visible top-level window: one of the process we started (Edge's
    // browser process owns its windows).
    HWND find_window() {
        DWORD pid = 0;
        {
            std::lock_guard lock(mutex_);
            if (!edge_process_) return nullptr;
            pid = static_cast<DWORD>(edge_process_->pid());
        }
        struct Search {
            DWORD pid;
            HWND found = nullptr;
        } search{pid};
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                if (owner != s->pid || !IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
                s->found = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        if (GetCurrentThreadId() == gui_thread_) run_posted();
        else PostThreadMessageW(gui_thread_, WM_RUN_POSTED, 0, 0);
    }

    void run_posted() {
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
        }
    }

    // The shell's folder dialog, on the GUI thread (COM is set up there).
    static std::optional<std::string> pick_folder(const std::string& start) {
        IFileOpenDialog* dialog = nullptr;
        if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
            return std::nullopt;
        std::optional<std::string> chosen;
        DWORD flags = 0;
        dialog->GetOptions(&flags);
        dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        dialog->SetTitle(L"Choose the backup destination");
        IShellItem* folder = nullptr;
        if (!start.empty() &&
            SUCCEEDED(SHCreateItemFromParsingName(to_wide(start).c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
            dialog->SetFolder(folder);
            folder->Release();
        }
        IShellItem* result = nullptr;
        if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&result))) {
            PWSTR path = nullptr;
            if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
                chosen = to_utf8(path);
                CoTaskMemFree(path);
            }
            result->Release();
        }
        dialog->Release();
        return chosen;
    }

    const WindowOptions& options_;
    const std::filesystem::path edge_;
    const DWORD gui_thread_;
    std::mutex mutex_;  // guards edge_process_, posted_
    std::unique_ptr<ChildProcess> edge_process_;
    std::deque<std::function<void()>> posted_;
    std::atomic<bool> in_front_{false};
    std::atomic<bool> closing_{false};
    bool stopping_ = false;  // GUI thread only
};

}  // namespace

std::optional<WorkArea> work_area() {
    RECT area{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
    int width = area.right - area.left, height = area.bottom - area.top;
    if (width <= 0 || height <= 0) return std::nullopt;
    return WorkArea{width, height};
}

int run_window(const WindowOptions& options, const std::function<void(Window&)>& on_created,
               const std::function<void()>& on_start, std::string& error) {
    std::filesystem::path edge = windows::find_edge();
    if (edge.empty()) {
        error = "cannot open a window: Microsoft Edge is not installed (install it from "
                "https://www.microsoft.com/edge, or run with VELMORA_HEADLESS=1)";
        MessageBoxW(nullptr, NO_EDGE, to_wide(options.title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        return 1;
    }
    // The folder dialog needs a single-threaded apartment on this thread.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // A message queue before anyone can post to this thread.
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    EdgeWindow host(options, edge);
    if (on_created) on_created(host);
    int rc = 0;
    try {
        host.open();
        host.run(on_start);
    } catch (const Failure& e) {
        error = std::string("cannot open a window: ") + e.what();
        rc = 1;
    }
    host.forget();
    if (SUCCEEDED(com)) CoUninitialize();
    return rc;
}

}  // namespace velmora::platform
