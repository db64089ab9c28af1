// Writes the fixture backup and its messages export ("by_type" layout) for the
// page tests in the browser: velmora-export-fixture OUT_DIR [MESSAGES]
// OUT_DIR/backup holds the backup, OUT_DIR/export the export.
#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/export_fixture.h"
#include "velmora/messages_export/messages_export.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: velmora-export-fixture OUT_DIR [MESSAGES]\n");
        return 2;
    }
    try {
        std::filesystem::path out = argv[1];
        long messages = argc == 3 ? std::stol(argv[2]) : 100;
        velmora::testing::write_fixture_backup(out / "backup", messages, true);
        auto r = velmora::messages_export::export_messages(out / "backup", out / "export", "", {}, true, "by_type");
        std::printf("%s\n", velmora::messages_export::to_json(r).dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-export-fixture: %s\n", e.what());
        return 1;
    }
}
