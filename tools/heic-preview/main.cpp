// velmora-heic-preview: the JPEG preview of one HEIC/HEIF photo, made apart from
// the application so that a damaged or hostile photo can at worst bring down this
// process. The application starts it with bounds on its time and memory.
//
//   velmora-heic-preview [PHOTO] > preview.jpg     (the photo from standard input without PHOTO)
//
// Exit codes: 0 with the JPEG on standard output; 1 when the photo gives no
// preview (nothing written); 2 when the photo cannot be read or the JPEG written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "velmora/messages_export/heic_preview.h"

namespace {

using velmora::messages_export::detail::MAX_SOURCE_BYTES;

// At most MAX_SOURCE_BYTES + 1 bytes: enough to know the photo is too large.
bool read_photo(int fd, std::string& out) {
    char buffer[1 << 16];
    while (out.size() <= MAX_SOURCE_BYTES) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, std::size_t(n));
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: velmora-heic-preview [PHOTO] > preview.jpg\n");
        return 2;
    }
    int fd = 0;
    if (argc == 2 && (fd = ::open(argv[1], O_RDONLY | O_CLOEXEC)) < 0) {
        std::perror(argv[1]);
        return 2;
    }
    std::string photo;
    if (!read_photo(fd, photo)) {
        std::perror("velmora-heic-preview: cannot read the photo");
        return 2;
    }
    if (photo.size() > MAX_SOURCE_BYTES) return 1;
    std::optional<std::string> jpeg = velmora::messages_export::detail::heic_preview_jpeg(photo);
    if (!jpeg) return 1;
    if (!write_all(1, *jpeg)) {
        std::perror("velmora-heic-preview: cannot write the preview");
        return 2;
    }
    return 0;
}
