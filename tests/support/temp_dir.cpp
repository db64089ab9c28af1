/*
 * Makes throwaway folders for tests and reads and writes whole files in binary mode, so contents
 * come back byte for byte. A folder that cannot be made or a file that cannot be opened throws,
 * which fails the test at once, while the destructor's cleanup ignores errors.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::testing {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the six X in place with a unique ending, so this string becomes the
    // folder's real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // Takes the errors of both calls below, since an exception leaving a destructor would end the
    // test program.
    std::error_code ec;
    // Folders made read-only by a test must not survive it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << contents;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // For an empty file this sets the fail bit of s, but str() still returns "".
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).generic_string()] = read_file(e.path());
    return out;
}

}  // namespace velmora::testing
