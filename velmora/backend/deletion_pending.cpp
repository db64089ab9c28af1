// Deletion after copy is not built yet: its unit replaces this file with the real
// step. Until then a run with `delete_after` fails loudly here rather than pretend
// that nothing needed deleting.
#include "platform/failure.h"
#include "velmora/backend/backend.h"

namespace velmora::backend {

DeletionOutcome run_deletion_step(const DeletionRequest&) {
    throw runtime_error("Deleting from the iPhone after copy is not available in this version.");
}

}  // namespace velmora::backend
