// The phone's photo library over the picture-transfer protocol, through libgphoto2:
// the first camera whose model or port is named like an iPhone, its first storage,
// and the album folders in the storage's DCIM folder (or the storage itself when
// it has none).
#include "tools/ptp-delete/gphoto_library.h"

#include <gphoto2/gphoto2.h>

#include <regex>
#include <stdexcept>

namespace velmora::ptp_delete {

namespace {

std::vector<std::string> names_of(CameraList* list) {
    std::vector<std::string> out;
    for (int i = 0; i < gp_list_count(list); ++i) {
        const char* name = nullptr;
        if (gp_list_get_name(list, i, &name) >= GP_OK && name) out.emplace_back(name);
    }
    return out;
}

class List {
public:
    List() { gp_list_new(&list_); }
    ~List() { gp_list_free(list_); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    CameraList* get() { return list_; }

private:
    CameraList* list_ = nullptr;
};

std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder == "/" ? std::string() : folder;
    path += '/';
    path += name;
    return path;
}

}  // namespace

GphotoLibrary::GphotoLibrary() : context_(gp_context_new()) {}

GphotoLibrary::~GphotoLibrary() {
    close();
    gp_context_unref(context_);
}

void GphotoLibrary::close() {
    if (!camera_) return;
    gp_camera_exit(camera_, context_);
    gp_camera_unref(camera_);
    camera_ = nullptr;
}

void GphotoLibrary::open() {
    close();
    List found;
    if (gp_camera_autodetect(found.get(), context_) < GP_OK) throw Unavailable{"no-device"};

    GPPortInfoList* ports = nullptr;
    CameraAbilitiesList* models = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    gp_abilities_list_new(&models);
    gp_abilities_list_load(models, context_);
    struct Lists {
        GPPortInfoList* p;
        CameraAbilitiesList* m;
        ~Lists() {
            gp_port_info_list_free(p);
            gp_abilities_list_free(m);
        }
    } lists{ports, models};

    const std::regex phone("iPhone|Apple", std::regex::icase);
    for (int i = 0; i < gp_list_count(found.get()); ++i) {
        const char* model = nullptr;
        const char* port = nullptr;
        gp_list_get_name(found.get(), i, &model);
        gp_list_get_value(found.get(), i, &port);
        if (!model || !port) continue;
        int port_index = gp_port_info_list_lookup_path(ports, port);
        if (port_index < GP_OK) continue;
        GPPortInfo port_info;
        gp_port_info_list_get_info(ports, port_index, &port_info);
        char* port_name = nullptr;
        gp_port_info_get_name(port_info, &port_name);
        std::string shown = std::string(model) + " " + (port_name ? port_name : "");
        if (!std::regex_search(shown, phone)) continue;

        int model_index = gp_abilities_list_lookup_model(models, model);
        if (model_index < GP_OK) continue;
        CameraAbilities abilities;
        gp_abilities_list_get_abilities(models, model_index, &abilities);
        gp_camera_new(&camera_);
        gp_camera_set_abilities(camera_, abilities);
        gp_camera_set_port_info(camera_, port_info);
        if (gp_camera_init(camera_, context_) < GP_OK) {
            gp_camera_unref(camera_);
            camera_ = nullptr;
            throw Unavailable{"no-access"};
        }
        find_album_root();
        return;
    }
    throw Unavailable{"no-device"};
}

void GphotoLibrary::find_album_root() {
    CameraStorageInformation* storages = nullptr;
    int count = 0;
    if (gp_camera_get_storageinfo(camera_, &storages, &count, context_) < GP_OK || count < 1)
        throw Unavailable{"no-storage"};
    std::string base(1, '/');
    if ((storages[0].fields & GP_STORAGEINFO_BASE) && storages[0].basedir[0]) base.assign(storages[0].basedir);
    free(storages);
    List folders;
    if (gp_camera_folder_list_folders(camera_, base.c_str(), folders.get(), context_) < GP_OK)
        throw Unavailable{"no-storage"};
    root_ = base;
    for (const auto& name : names_of(folders.get()))
        if (name == "DCIM") root_ = join(base, name);
}

std::vector<std::string> GphotoLibrary::albums() {
    List folders;
    int r = gp_camera_folder_list_folders(camera_, root_.c_str(), folders.get(), context_);
    if (r < GP_OK) throw std::runtime_error(gp_result_as_string(r));
    return names_of(folders.get());
}

std::vector<std::string> GphotoLibrary::files(const std::string& album) {
    List files;
    int r = gp_camera_folder_list_files(camera_, join(root_, album).c_str(), files.get(), context_);
    if (r < GP_OK) throw std::runtime_error(gp_result_as_string(r));
    return names_of(files.get());
}

void GphotoLibrary::remove(const std::string& album, const std::string& name) {
    int r = gp_camera_file_delete(camera_, join(root_, album).c_str(), name.c_str(), context_);
    if (r < GP_OK) throw std::runtime_error(gp_result_as_string(r));
}

void GphotoLibrary::refresh() {
    // A new session: libgphoto2 keeps listings for the life of one.
    open();
}

}  // namespace velmora::ptp_delete
