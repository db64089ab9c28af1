#pragma once
// The one failure type that crosses the platform boundary.
//
// Every failure carries a kind (a type name such as "AfcError" or "OSError") and a
// message; engines read both to recognise a locked phone or a full disk, and the
// backup run shows them as "{kind}: {message}". `os_error` holds the errno of an
// operating-system failure (0 otherwise).
#include <stdexcept>
#include <string>

namespace velmora {

class Failure : public std::runtime_error {
public:
    Failure(std::string kind, const std::string& message, int os_error = 0)
        : std::runtime_error(message), kind_(std::move(kind)), os_error_(os_error) {}

    const std::string& kind() const noexcept { return kind_; }
    int os_error() const noexcept { return os_error_; }

private:
    std::string kind_;
    int os_error_;
};

// A plain failure with a message meant for the user.
inline Failure runtime_error(const std::string& message) { return Failure("RuntimeError", message); }

// The kind name of any exception: a Failure's own kind, "OSError" for system errors
// (std::filesystem and std::system_error), else "RuntimeError".
std::string failure_kind(const std::exception& e);

// The errno of an operating-system failure, 0 when there is none.
int failure_os_error(const std::exception& e);

}  // namespace velmora
