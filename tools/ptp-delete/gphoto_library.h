#pragma once
// The photo library of the run's phone as libgphoto2 sees it (see gphoto_library.cpp).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/ptp-delete/photo_library.h"

typedef struct _Camera Camera;
typedef struct _GPContext GPContext;

namespace velmora::ptp_delete {

class GphotoLibrary : public PhotoLibrary {
public:
    // `udid`: the phone to act on (its serial over the picture-transfer protocol);
    // without one, the only phone attached.
    explicit GphotoLibrary(std::optional<std::string> udid);

    void open() override;
    std::vector<std::string> albums() override;
    std::vector<std::string> files(const std::string& album) override;
    void remove(const std::string& album, const std::string& name) override;
    void refresh() override;

private:
    struct ReleaseContext {
        void operator()(GPContext* context) const;
    };
    // Ends the camera's session and releases it.
    struct EndSession {
        GPContext* context;
        void operator()(Camera* camera) const;
    };
    using Session = std::unique_ptr<Camera, EndSession>;

    struct Attached;  // one camera as autodetection lists it

    Session start(const Attached& camera);
    void find_album_root();

    std::optional<std::string> udid_;
    std::unique_ptr<GPContext, ReleaseContext> context_;  // outlives every session
    Session camera_;
    std::string root_;  // the folder that holds the albums
};

}  // namespace velmora::ptp_delete
