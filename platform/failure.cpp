#include "platform/failure.h"

#include <system_error>

namespace velmora {

std::string failure_kind(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    return "RuntimeError";
}

int failure_os_error(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->os_error();
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
        if (s->code().category() == std::generic_category() || s->code().category() == std::system_category())
            return s->code().value();
    }
    return 0;
}

}  // namespace velmora
