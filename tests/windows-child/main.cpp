// A program for the Windows launcher's tests, started through ChildProcess:
//   args A...        each argument as the C runtime split it, in UTF-8, each followed
//                    by a NUL; "MISMATCH" when CommandLineToArgvW splits otherwise
//   env NAME         the variable's value in UTF-8, and how many entries carry its name
//   cat              copies its input to its output
//   head N CODE      copies N bytes of its input, then exits with CODE
//   exit TEXT CODE   writes TEXT, then exits with CODE
//   sleep            waits for ever
//   yes              writes for ever
//   leave            starts `sleep` holding its output, writes "x", ends
//   tree             starts `sleep` holding its output, writes its id and a line
//                    break, waits for ever
//   hold MODE        starts `sleep` through ChildProcess (MODE "outlives": as a hand-off
//                    meant to outlive us), writes its id and a line break, waits for ever
//   longline N       writes N bytes of "a" and a line break, then "prompt> ", waits
//   -NoProfile ...   (as powershell.exe) each argument in UTF-8 followed by a NUL
//   --app=...        (as msedge.exe) writes its arguments, each followed by a NUL, to
//                    the file VELMORA_CHILD_RECORD names, then ends
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/text_windows.h"

namespace {

using velmora::platform::windows::to_utf8;

void put(std::string_view data) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) ExitProcess(90);
        data.remove_prefix(written);
    }
}

[[noreturn]] void wait_for_ever() {
    while (true) Sleep(INFINITE);
}

std::wstring self() {
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, n);
}

// Starts this program with `sleep`, holding our output, outside any launcher: its
// id.
DWORD start_sleeper() {
    std::wstring line = L"\"" + self() + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        ExitProcess(91);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return process.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") {
        int count = 0;
        wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
        bool same = split && count == argc;
        for (int i = 0; same && i < argc; ++i) same = std::wcscmp(split[i], argv[i]) == 0;
        if (!same) put("MISMATCH");
        for (int i = 2; i < argc; ++i) {
            put(to_utf8(argv[i]));
            put(std::string_view("\0", 1));
        }
        return 0;
    }
    if (mode == L"env" && argc > 2) {
        int entries = 0;
        std::wstring prefix = std::wstring(argv[2]) + L"=";
        if (wchar_t* block = GetEnvironmentStringsW()) {
            for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1)
                if (CompareStringOrdinal(e, static_cast<int>(prefix.size()), prefix.c_str(), -1, TRUE) == CSTR_EQUAL)
                    ++entries;
            FreeEnvironmentStringsW(block);
        }
        wchar_t value[4096];
        DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
        put(to_utf8(std::wstring_view(value, n < 4096 ? n : 0)) + " " + std::to_string(entries));
        return 0;
    }
    if (mode == L"cat" || mode == L"head") {
        long long limit = mode == L"head" && argc > 2 ? _wtoi64(argv[2]) : -1;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[1 << 16];
        while (limit != 0) {
            DWORD want = limit < 0 || limit > static_cast<long long>(sizeof buffer) ? sizeof buffer : DWORD(limit);
            DWORD got = 0;
            if (!ReadFile(in, buffer, want, &got, nullptr) || got == 0) break;
            put(std::string_view(buffer, got));
            if (limit > 0) limit -= got;
        }
        return mode == L"head" && argc > 3 ? _wtoi(argv[3]) : 0;
    }
    if (mode == L"exit" && argc > 3) {
        put(to_utf8(argv[2]));
        return _wtoi(argv[3]);
    }
    if (mode == L"sleep") wait_for_ever();
    if (mode == L"yes") {
        std::string lines(1 << 16, 'y');
        while (true) put(lines);
    }
    if (mode == L"leave") {
        start_sleeper();
        put("x");
        return 0;
    }
    if (mode == L"tree") {
        put(std::to_string(start_sleeper()) + "\n");
        wait_for_ever();
    }
    if (mode == L"hold") {
        using namespace velmora::platform;
        ProcessOptions options;
        options.new_session = true;
        options.ends_with_app = !(argc > 2 && std::wstring(argv[2]) == L"outlives");
        auto child = ChildProcess::start({to_utf8(self()), "sleep"}, options);
        put(std::to_string(child->pid()) + "\n");
        wait_for_ever();
    }
    if (mode == L"-NoProfile") {
        for (int i = 1; i < argc; ++i) {
            put(to_utf8(argv[i]));
            put(std::string_view("\0", 1));
        }
        return 0;
    }
    if (mode.rfind(L"--app=", 0) == 0) {
        wchar_t record[MAX_PATH * 2];
        DWORD n = GetEnvironmentVariableW(L"VELMORA_CHILD_RECORD", record, MAX_PATH * 2);
        if (n == 0 || n >= MAX_PATH * 2) return 3;
        HANDLE file = CreateFileW(record, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 4;
        for (int i = 1; i < argc; ++i) {
            std::string arg = to_utf8(argv[i]);
            arg.push_back('\0');
            DWORD written = 0;
            WriteFile(file, arg.data(), static_cast<DWORD>(arg.size()), &written, nullptr);
        }
        CloseHandle(file);
        return 0;
    }
    if (mode == L"longline" && argc > 2) {
        put(std::string(static_cast<std::size_t>(_wtoi(argv[2])), 'a') + "\nprompt> ");
        wait_for_ever();
    }
    return 2;
}
