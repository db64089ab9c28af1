#pragma once
// The files a simulated phone backs up (its `backup_files` folder, laid out as
// DOMAIN/relative/path): a messages database with one conversation, a contacts
// database and one attachment per message that asks for one.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

struct PhoneMessage {
    std::string text;
    std::string attachment;  // a file name under the attachments folder; empty for none
    std::size_t attachment_size = 1000;
};

// Writes (again) the whole folder; earlier content is replaced.
void write_phone_files(const std::filesystem::path& folder, const std::vector<PhoneMessage>& messages);

}  // namespace velmora::testing
