// Child processes on Windows: CreateProcessW with a command line quoted so that the
// program's own parser (the C runtime's, or CommandLineToArgvW) gives back exactly
// our arguments, named pipes for the standard streams, and a job object per child
// that holds it and everything it starts: kill() ends the job, and a child that must
// end with us is in a job whose last handle (ours) closes when this process ends,
// however it ends (kill-on-close).
//
// Our ends of the pipes are overlapped, so that reads wait with a deadline and a
// write stuck on a program that stopped reading can be cancelled; the child gets
// plain synchronous ends. The child's ends are inheritable only while one start runs
// (one lock serialises starts) and are named in the start's handle list, so a child
// never holds another child's pipe open.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/failure.h"
#include "platform/windows/command_line_windows.h"
#include "platform/windows/text_windows.h"

namespace velmora::platform {
namespace {

using windows::to_wide;

Failure os_failure(const std::string& what, DWORD error) {
    return velmora::os_failure(what + ": " + os_error_text(static_cast<int>(error)), static_cast<int>(error));
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (h) CloseHandle(h);
            h = std::exchange(other.h, nullptr);
        }
        return *this;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
    explicit operator bool() const { return h != nullptr; }
};

void close_handle(void*& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

bool is_file(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Where `program` is: a name without a folder is looked for in each folder of PATH
// (the system folders without one), never in the current folder. Only .exe and .com
// programs run; a name without either ending gets ".exe", so a batch file, which
// cmd.exe would read with rules of its own, is never started.
std::wstring find_program(const std::wstring& program) {
    std::wstring ending = std::filesystem::path(program).extension().wstring();
    bool runnable = CompareStringOrdinal(ending.c_str(), -1, L".exe", -1, TRUE) == CSTR_EQUAL ||
                    CompareStringOrdinal(ending.c_str(), -1, L".com", -1, TRUE) == CSTR_EQUAL;
    std::wstring name = runnable ? program : program + L".exe";
    if (program.find_first_of(L"\\/:") != std::wstring::npos) return name;

    std::vector<std::wstring> folders;
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
        std::wstring path(size, L'\0');
        path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            std::wstring folder = path.substr(start, end - start);
            folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
            if (!folder.empty()) folders.push_back(folder);
            start = end + 1;
        }
    } else {
        wchar_t folder[MAX_PATH];
        if (UINT n = GetSystemDirectoryW(folder, MAX_PATH); n > 0 && n < MAX_PATH) folders.emplace_back(folder, n);
        if (UINT n = GetWindowsDirectoryW(folder, MAX_PATH); n > 0 && n < MAX_PATH) folders.emplace_back(folder, n);
    }
    for (const auto& folder : folders) {
        std::wstring candidate = folder;
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += name;
        if (is_file(candidate)) return candidate;
    }
    return {};
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// An entry's name: up to the first "=" after its first character (the hidden
// per-drive entries begin with one: "=C:=C:\work").
std::wstring_view entry_name(std::wstring_view entry) {
    std::size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// This process's environment with `changes` in place of inherited variables of the
// same name (names compare without case, as Windows does), sorted by name as
// CreateProcessW asks.
std::vector<wchar_t> environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> names;
    for (const auto& [name, value] : changes) {
        if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            throw os_failure("cannot set the variable \"" + name + "\"", ERROR_INVALID_PARAMETER);
        names.push_back(to_wide(name));
        entries.push_back(names.back() + L"=" + to_wide(value));
    }
    if (wchar_t* inherited = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = inherited; *entry; entry += wcslen(entry) + 1) {
            std::wstring_view text(entry);
            std::wstring_view name = entry_name(text);
            if (std::none_of(names.begin(), names.end(), [&](const std::wstring& n) { return same_name(n, name); }))
                entries.emplace_back(text);
        }
        FreeEnvironmentStringsW(inherited);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        std::wstring_view x = entry_name(a), y = entry_name(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> block;
    for (const auto& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// A pipe: our end overlapped and not inherited, the child's end synchronous and
// inheritable. `child_writes` for the child's output, else for its input.
struct PipeEnds {
    Handle ours;
    Handle theirs;
};

PipeEnds make_pipe(bool child_writes) {
    static std::atomic<unsigned long> serial{0};
    std::wstring name = L"\\\\.\\pipe\\velmora-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++serial) + L"-" + std::to_wstring(GetTickCount64());
    // The first instance, one only, so that nobody else can have made or taken it.
    DWORD open_mode =
        (child_writes ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    PipeEnds ends;
    ends.ours = Handle(CreateNamedPipeW(name.c_str(), open_mode,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, 1 << 16, 1 << 16, 0, nullptr));
    if (!ends.ours) throw os_failure("cannot make a pipe", GetLastError());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    DWORD access = child_writes ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
    ends.theirs = Handle(CreateFileW(name.c_str(), access, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!ends.theirs) throw os_failure("cannot make a pipe", GetLastError());
    return ends;
}

Handle inheritable_null() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
    if (!null) throw os_failure("cannot open the null device", GetLastError());
    return null;
}

// An inheritable copy of one of our standard handles; the null device where we have
// none (a program without a console).
Handle inheritable_std(DWORD which) {
    HANDLE ours = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (ours && ours != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    return inheritable_null();
}

bool pipe_closed(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

enum class Transfer { done, timeout, closed };

// One read or write on an overlapped end of ours, waiting at most `timeout_ms`
// (INFINITE: no limit). One that has not finished by then is cancelled; what it moved
// before that still counts (as done). `closed`: the other side has gone.
Transfer transfer(HANDLE pipe, bool write, char* data, std::size_t size, DWORD timeout_ms, DWORD& moved) {
    moved = 0;
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) throw os_failure("cannot wait for the program", GetLastError());
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.h;
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    BOOL ok = write ? WriteFile(pipe, data, count, nullptr, &overlapped)
                    : ReadFile(pipe, data, count, nullptr, &overlapped);
    if (!ok) {
        DWORD error = GetLastError();
        if (pipe_closed(error)) return Transfer::closed;
        if (error != ERROR_IO_PENDING)
            throw os_failure(write ? "cannot write to the program" : "cannot read the program's output", error);
        if (WaitForSingleObject(event.h, timeout_ms) != WAIT_OBJECT_0) CancelIoEx(pipe, &overlapped);
    }
    if (GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) return Transfer::done;
    DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) return moved > 0 ? Transfer::done : Transfer::timeout;
    if (pipe_closed(error)) return moved > 0 ? Transfer::done : Transfer::closed;
    throw os_failure(write ? "cannot write to the program" : "cannot read the program's output", error);
}

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

// Starts are serialised: the child's pipe ends are inheritable while one runs, and a
// system that ignores the handle list (Wine) would hand them to a child started at
// the same time.
std::mutex& start_lock() {
    static std::mutex lock;
    return lock;
}

// The exit code a kill leaves (as taskkill's).
constexpr UINT KILLED = 1;

}  // namespace

std::int64_t current_process_id() { return GetCurrentProcessId(); }

bool process_exists(std::int64_t pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    // A process that has ended stays openable while anyone holds a handle to it.
    return WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const ProcessOptions& options) {
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->launch(argv, options);
    return child;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.output = Stdio::pipe;
    options.new_session = true;
    launch(argv, options);
}

void ChildProcess::launch(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw os_failure("no program given", ERROR_INVALID_PARAMETER);
    std::vector<std::wstring> args;
    for (const auto& arg : argv) {
        // A NUL would end the argument early; a quote cannot be written into the
        // program's name.
        if (arg.find('\0') != std::string::npos || (args.empty() && arg.find('"') != std::string::npos))
            throw os_failure("cannot start " + argv[0] + ": an argument cannot be passed", ERROR_INVALID_PARAMETER);
        args.push_back(to_wide(arg));
    }
    std::wstring program = find_program(args[0]);
    if (program.empty() || !is_file(program)) throw os_failure("cannot start " + argv[0], ERROR_FILE_NOT_FOUND);
    std::wstring line = windows::command_line(args);
    std::vector<wchar_t> environment;
    if (!options.environment.empty()) environment = environment_block(options.environment);

    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) throw os_failure("cannot start " + argv[0], GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (options.ends_with_app) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (options.address_space_limit > 0) {
        // Committed memory, the nearest Windows has to an address-space limit.
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(options.address_space_limit);
    }
    if (limits.BasicLimitInformation.LimitFlags &&
        !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        DWORD error = GetLastError();
        if (options.address_space_limit > 0) throw os_failure("cannot limit the memory of " + argv[0], error);
        throw os_failure("cannot start " + argv[0], error);
    }

    std::lock_guard starting(start_lock());
    std::optional<PipeEnds> in, out;
    Handle child_in, child_out, child_err;
    if (options.input == Stdio::pipe) {
        in = make_pipe(false);
        child_in = std::move(in->theirs);
    } else {
        child_in = options.input == Stdio::null ? inheritable_null() : inheritable_std(STD_INPUT_HANDLE);
    }
    if (options.output == Stdio::pipe) {
        out = make_pipe(true);
        child_out = std::move(out->theirs);
    } else {
        child_out = options.output == Stdio::null ? inheritable_null() : inheritable_std(STD_OUTPUT_HANDLE);
    }
    HANDLE child_errors = child_out.h;
    if (options.output == Stdio::inherit) {
        child_err = inheritable_std(STD_ERROR_HANDLE);
        child_errors = child_err.h;
    } else if (!options.merge_errors) {
        child_err = inheritable_null();
        child_errors = child_err.h;
    }

    // The handle list: these, and only these, are inherited (no name twice).
    std::vector<HANDLE> inherited = {child_in.h, child_out.h};
    if (child_errors != child_out.h) inherited.push_back(child_errors);
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_storage(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
        throw os_failure("cannot start " + argv[0], GetLastError());
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } list_guard{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        throw os_failure("cannot start " + argv[0], GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.h;
    startup.StartupInfo.hStdOutput = child_out.h;
    startup.StartupInfo.hStdError = child_errors;
    startup.lpAttributeList = attributes;

    // Suspended until it is in its job, so nothing it starts can escape the job.
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (options.new_session) flags |= CREATE_NEW_PROCESS_GROUP;
    // A hand-off must also leave a job we may be in ourselves, where that job allows it.
    if (!options.ends_with_app) flags |= CREATE_BREAKAWAY_FROM_JOB;
    PROCESS_INFORMATION process{};
    auto create = [&] {
        return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                              environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo,
                              &process);
    };
    BOOL created = create();
    if (!created && (flags & CREATE_BREAKAWAY_FROM_JOB) && GetLastError() == ERROR_ACCESS_DENIED) {
        flags &= ~CREATE_BREAKAWAY_FROM_JOB;
        created = create();
    }
    if (!created) throw os_failure("cannot start " + argv[0], GetLastError());
    Handle process_handle(process.hProcess), thread(process.hThread);
    if (!AssignProcessToJobObject(job.h, process_handle.h)) {
        DWORD error = GetLastError();
        TerminateProcess(process_handle.h, KILLED);
        throw os_failure("cannot start " + argv[0], error);
    }
    ResumeThread(thread.h);

    pid_ = static_cast<pid_t>(process.dwProcessId);
    own_group_ = options.new_session;
    process_handle_ = process_handle.release();
    job_handle_ = job.release();
    if (in) input_handle_ = in->ours.release();
    if (out) output_handle_ = out->ours.release();
}

std::size_t ChildProcess::read_output(char* buffer, std::size_t size) {
    if (!output_handle_ || size == 0) return 0;
    DWORD moved = 0;
    while (true) {
        Transfer result = transfer(output_handle_, false, buffer, size, INFINITE, moved);
        if (result == Transfer::closed) return 0;
        if (result == Transfer::done) return moved;
    }
}

bool ChildProcess::read_line(std::string& line) {
    while (true) {
        auto nl = line_buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(line_buffer_, 0, nl);
            line_buffer_.erase(0, nl + 1);
            return true;
        }
        if (line_eof_) {
            if (line_buffer_.empty()) return false;
            line = std::move(line_buffer_);
            line_buffer_.clear();
            return true;
        }
        char chunk[4096];
        std::size_t n = read_output(chunk, sizeof chunk);
        if (n == 0) line_eof_ = true;
        else line_buffer_.append(chunk, n);
    }
}

LineRead ChildProcess::read_line_for(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Only what came since the last look is searched: a long line costs its length once.
        auto nl = line_buffer_.find('\n', line_scanned_);
        line_scanned_ = nl == std::string::npos ? line_buffer_.size() : 0;
        if (nl != std::string::npos && nl > MAX_LINE) nl = std::string::npos;
        if (nl != std::string::npos || line_buffer_.size() >= MAX_LINE) {
            std::size_t take = nl != std::string::npos ? nl : MAX_LINE;
            line.assign(line_buffer_, 0, take);
            line_buffer_.erase(0, nl != std::string::npos ? nl + 1 : take);
            line_scanned_ = 0;
            return LineRead::line;
        }
        if (line_eof_ || !output_handle_) {
            if (line_buffer_.empty()) return LineRead::end;
            line = std::move(line_buffer_);
            line_buffer_.clear();
            line_scanned_ = 0;
            return LineRead::line;
        }
        DWORD left = milliseconds_until(deadline);
        if (left == 0) return LineRead::timeout;
        char chunk[4096];
        DWORD moved = 0;
        Transfer result = transfer(output_handle_, false, chunk, sizeof chunk, left, moved);
        if (result == Transfer::timeout) return LineRead::timeout;
        if (result == Transfer::closed) line_eof_ = true;
        else line_buffer_.append(chunk, moved);
    }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (process_handle_ && WaitForSingleObject(process_handle_, milliseconds_until(deadline)) != WAIT_OBJECT_0)
        return std::nullopt;
    reap(false);
    std::lock_guard lock(mutex_);
    return status_.value_or(-1);
}

ChildProcess::~ChildProcess() {
    if (!detached_ && process_handle_) {
        kill();
        reap(true);
    }
    close_handle(input_handle_);
    close_handle(output_handle_);
    close_handle(process_handle_);
    close_handle(job_handle_);
}

void ChildProcess::write_input(std::string_view data) {
    std::lock_guard lock(mutex_);
    if (!input_handle_) throw os_failure("the program's input is closed", ERROR_BROKEN_PIPE);
    while (!data.empty()) {
        DWORD moved = 0;
        Transfer result = transfer(input_handle_, true, const_cast<char*>(data.data()), data.size(), INFINITE, moved);
        if (result == Transfer::closed) throw os_failure("cannot write to the program", ERROR_BROKEN_PIPE);
        data.remove_prefix(moved);
    }
}

void ChildProcess::close_input() {
    std::lock_guard lock(mutex_);
    close_handle(input_handle_);
}

bool ChildProcess::reap(bool block) {
    if (!process_handle_) return true;
    {
        std::lock_guard lock(mutex_);
        if (status_) return true;
    }
    // The handle keeps the id from being reused, so the wait needs no lock and kill()
    // stays possible meanwhile.
    if (WaitForSingleObject(process_handle_, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    std::lock_guard lock(mutex_);
    DWORD code = 0;
    if (!status_) status_ = GetExitCodeProcess(process_handle_, &code) ? static_cast<int>(code) : -1;
    return true;
}

Exchanged ChildProcess::exchange(std::string_view input, std::size_t max_output, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!input_handle_ || !output_handle_) throw os_failure("the program has no input or output pipe", ERROR_INVALID_PARAMETER);
    Exchanged result;

    // The input is written by a thread of its own while this one reads, so that
    // neither side's pipe can fill up and stop the other. The writer closes the input
    // when done; it is stopped early by cancelling its write, and `stop` keeps it
    // from starting another.
    HANDLE input_pipe = input_handle_;
    std::atomic<bool> stop{false}, writer_done{input.empty()};
    std::thread writer;
    if (input.empty()) {
        close_input();
    } else {
        writer = std::thread([this, input, input_pipe, &stop, &writer_done]() mutable {
            try {
                while (!input.empty() && !stop.load()) {
                    DWORD moved = 0;
                    Transfer r = transfer(input_pipe, true, const_cast<char*>(input.data()), input.size(), INFINITE, moved);
                    // closed: the program stopped reading; what it made of that is in its output.
                    if (r != Transfer::done) break;
                    input.remove_prefix(moved);
                }
            } catch (const Failure&) {
            }
            close_input();  // the program reads the end of its input
            writer_done.store(true);
        });
    }

    char buffer[1 << 16];
    while (true) {
        DWORD left = milliseconds_until(deadline);
        if (left == 0) {
            result.timed_out = true;
            break;
        }
        DWORD moved = 0;
        Transfer r = transfer(output_handle_, false, buffer, sizeof buffer, left, moved);
        if (r == Transfer::closed) break;
        if (r == Transfer::timeout) {
            result.timed_out = true;
            break;
        }
        if (result.output.size() + moved > max_output) {
            result.output_too_long = true;
            break;
        }
        result.output.append(buffer, moved);
    }
    // The output is closed; the end itself follows at once from a program that exits.
    if (!result.timed_out && !result.output_too_long &&
        WaitForSingleObject(process_handle_, milliseconds_until(deadline)) != WAIT_OBJECT_0)
        result.timed_out = true;
    if (result.timed_out || result.output_too_long) kill();
    if (writer.joinable()) {
        stop.store(true);
        while (!writer_done.load()) {
            {
                // Under the lock: once the writer has closed the handle, its number
                // may belong to another.
                std::lock_guard lock(mutex_);
                if (input_handle_) CancelIoEx(input_handle_, nullptr);
            }
            Sleep(5);
        }
        writer.join();
    }
    close_input();
    reap(true);
    if (result.timed_out || result.output_too_long) return result;
    std::lock_guard lock(mutex_);
    result.exit_code = status_.value_or(-1);
    return result;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    if (!process_handle_ || status_) return;
    if (own_group_ && job_handle_) TerminateJobObject(job_handle_, KILLED);
    else TerminateProcess(process_handle_, KILLED);
}

int ChildProcess::wait() {
    reap(true);
    std::lock_guard lock(mutex_);
    return status_.value_or(-1);
}

void ChildProcess::detach() {
    detached_ = true;
    // The job stays open as long as the program runs: one that ends with us still
    // does, through the job's last handle, which is then ours.
    HANDLE process = std::exchange(process_handle_, nullptr);
    HANDLE job = std::exchange(job_handle_, nullptr);
    if (!process) return;
    std::thread([process, job] {
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
        if (job) CloseHandle(job);
    }).detach();
}

}  // namespace velmora::platform
