// Streams over handles from CreateFileW, so that names are wide and a new file is
// made with CREATE_NEW (msvcrt's fopen knows no "x"). The CRT keeps the OS error of
// a failed call in _doserrno, which is what stream_error reports.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>

#include "platform/stream.h"

namespace velmora::platform {

Stream open_stream(const std::filesystem::path& path, StreamMode mode) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    int crt_flags = _O_RDONLY | _O_BINARY;
    const char* how = "rb";
    switch (mode) {
        case StreamMode::read: break;
        case StreamMode::write:
            access = GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            crt_flags = _O_WRONLY | _O_BINARY;
            how = "wb";
            break;
        case StreamMode::write_new:
            access = GENERIC_WRITE;
            disposition = CREATE_NEW;  // fails on any name taken, a link included
            flags |= FILE_FLAG_OPEN_REPARSE_POINT;
            crt_flags = _O_WRONLY | _O_BINARY;
            how = "wb";
            break;
        case StreamMode::append:
            access = FILE_APPEND_DATA | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            crt_flags = _O_WRONLY | _O_APPEND | _O_BINARY;
            how = "ab";
            break;
    }
    HANDLE h = CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        _doserrno = GetLastError();
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
    if (fd < 0) {
        _doserrno = ERROR_TOO_MANY_OPEN_FILES;
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, how);
    if (!f) {
        _doserrno = ERROR_NOT_ENOUGH_MEMORY;
        _close(fd);
        return nullptr;
    }
    return Stream(f);
}

int stream_error() { return static_cast<int>(_doserrno); }

}  // namespace velmora::platform
