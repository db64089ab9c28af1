#pragma once
// The photo library of the first phone libgphoto2 finds (see gphoto_library.cpp).
#include <string>
#include <vector>

#include "tools/ptp-delete/photo_library.h"

typedef struct _Camera Camera;
typedef struct _GPContext GPContext;

namespace velmora::ptp_delete {

class GphotoLibrary : public PhotoLibrary {
public:
    GphotoLibrary();
    ~GphotoLibrary() override;
    GphotoLibrary(const GphotoLibrary&) = delete;
    GphotoLibrary& operator=(const GphotoLibrary&) = delete;

    void open() override;
    std::vector<std::string> albums() override;
    std::vector<std::string> files(const std::string& album) override;
    void remove(const std::string& album, const std::string& name) override;
    void refresh() override;

private:
    void close();
    void find_album_root();

    GPContext* context_ = nullptr;
    Camera* camera_ = nullptr;
    std::string root_;  // the folder that holds the albums
};

}  // namespace velmora::ptp_delete
