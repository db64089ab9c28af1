// Desktop notifications on Windows: a notification-area icon whose balloon Windows
// 10 and later show as a toast in the Action Center. Not built on Linux.
//
// The icon belongs to a hidden message-only window, and a window's messages arrive
// on the thread that made it, so the window, the icon and the message loop live on
// one thread of our own; show() posts its work there and waits for the answer.
#include <windows.h>
#include <shellapi.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/notifier.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {
namespace {

constexpr UINT WM_NOTIFY_ICON = WM_APP + 1;  // the icon's callback message
constexpr UINT WM_SHOW_NOTICE = WM_APP + 2;  // lParam: a ShowJob*
constexpr UINT ICON_ID = 1;

// One show() handed to the notifier's thread.
struct ShowJob {
    Notification notification;
    std::promise<bool> done;
};

// Copies `text` into a fixed field, cut to fit with its terminating zero.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = L'\0';
}

class WindowsNotifier : public Notifier {
public:
    WindowsNotifier(std::string app_name, std::function<void()> on_click)
        : app_name_(windows::to_wide(app_name)), on_click_(std::move(on_click)) {
        std::promise<HWND> ready;
        auto window = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        window_ = window.get();
    }

    ~WindowsNotifier() override {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }

    bool show(const Notification& notification) override {
        if (!window_) return false;
        auto job = std::make_unique<ShowJob>(ShowJob{notification, {}});
        auto shown = job->done.get_future();
        if (!PostMessageW(window_, WM_SHOW_NOTICE, 0, reinterpret_cast<LPARAM>(job.get()))) return false;
        job.release();  // the window procedure owns it now
        return shown.get();
    }

private:
    void run(std::promise<HWND>& ready) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowsNotifier::procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelmoraNotifier";
        RegisterClassExW(&wc);
        HWND window = CreateWindowExW(0, wc.lpszClassName, app_name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      wc.hInstance, this);
        ready.set_value(window);
        if (!window) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    NOTIFYICONDATAW icon_data(HWND window) const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = ICON_ID;
        return data;
    }

    // On the notifier's thread. The icon is added with the first notification and
    // kept; each balloon replaces the one before.
    bool show_here(HWND window, const Notification& n) {
        NOTIFYICONDATAW data = icon_data(window);
        if (!icon_added_) {
            data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
            data.uCallbackMessage = WM_NOTIFY_ICON;
            data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
            if (!data.hIcon) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION, wide
            copy_field(data.szTip, app_name_);
            if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
            data.uVersion = NOTIFYICON_VERSION_4;
            Shell_NotifyIconW(NIM_SETVERSION, &data);
            icon_added_ = true;
            data = icon_data(window);
        }
        data.uFlags = NIF_INFO;
        data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
        copy_field(data.szInfoTitle, windows::to_wide(n.title));
        copy_field(data.szInfo, windows::to_wide(n.body));
        return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsNotifier*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_SHOW_NOTICE: {
                std::unique_ptr<ShowJob> job(reinterpret_cast<ShowJob*>(lparam));
                job->done.set_value(self && self->show_here(window, job->notification));
                return 0;
            }
            case WM_NOTIFY_ICON:
                // With NOTIFYICON_VERSION_4 the event is in the low word of lParam.
                if (self && self->on_click_ &&
                    (LOWORD(lparam) == NIN_BALLOONUSERCLICK || LOWORD(lparam) == WM_LBUTTONUP))
                    self->on_click_();
                return 0;
            case WM_CLOSE:
                if (self && self->icon_added_) {
                    NOTIFYICONDATAW data = self->icon_data(window);
                    Shell_NotifyIconW(NIM_DELETE, &data);
                }
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    std::wstring app_name_;
    std::function<void()> on_click_;
    std::thread thread_;
    HWND window_ = nullptr;
    bool icon_added_ = false;  // the notifier's thread only
};

}  // namespace

std::unique_ptr<Notifier> open_notifier(const std::string& app_name, std::function<void()> on_click) {
    return std::make_unique<WindowsNotifier>(app_name, std::move(on_click));
}

}  // namespace velmora::platform
