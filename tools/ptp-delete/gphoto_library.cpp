// The phone's photo library over the picture-transfer protocol, through libgphoto2:
// the attached camera that choose_camera picks (delete_run.h), its first storage,
// and the album folders in the storage's DCIM folder (or the storage itself when
// it has none). Used from the tool's one thread.
#include "tools/ptp-delete/gphoto_library.h"

#include <gphoto2/gphoto2.h>

#include <stdexcept>
#include <utility>

#include "tools/ptp-delete/delete_run.h"

namespace velmora::ptp_delete {

namespace {

// Copies the names out as strings, so the result outlives the `List` it came from. An entry whose
// name cannot be read is left out, and a negative count, libgphoto2's way of reporting an error,
// gives an empty result because the loop never starts.
std::vector<std::string> names_of(CameraList* list) {
    std::vector<std::string> out;
    for (int i = 0; i < gp_list_count(list); ++i) {
        const char* name = nullptr;
        if (gp_list_get_name(list, i, &name) >= GP_OK && name) out.emplace_back(name);
    }
    return out;
}

// Owns one CameraList, so the throws in the methods below release it too. Copying is off because
// two owners would free the same list twice.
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

// The serial number the camera reported when its session began; "" when it has
// none (libgphoto2's folder-backed camera) or the driver does not tell it.
std::string serial_of(Camera* camera, GPContext* context) {
    CameraWidget* widget = nullptr;
    if (gp_camera_get_single_config(camera, "serialnumber", &widget, context) < GP_OK) return {};
    std::string serial;
    CameraWidgetType type;
    const char* value = nullptr;
    // The type is checked before the value is read: gp_widget_get_value writes through an untyped
    // pointer, and only a text widget fills it with a `const char*`.
    if (gp_widget_get_type(widget, &type) >= GP_OK && type == GP_WIDGET_TEXT &&
        gp_widget_get_value(widget, &value) >= GP_OK && value)
        serial = value;
    gp_widget_free(widget);
    return serial;
}

// Joins without doubling the slash at the root: "/" and "DCIM" give "/DCIM", while
// "/store_00010001" and "DCIM" give "/store_00010001/DCIM".
std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder == "/" ? std::string() : folder;
    path += '/';
    path += name;
    return path;
}

}  // namespace

struct GphotoLibrary::Attached {
    CameraAbilities abilities;
    GPPortInfo port;  // points into the port list loaded by `open`
};

void GphotoLibrary::ReleaseContext::operator()(GPContext* context) const { gp_context_unref(context); }

void GphotoLibrary::EndSession::operator()(Camera* camera) const {
    gp_camera_exit(camera, context);
    gp_camera_unref(camera);
}

// `camera_` takes its context from `context_`, which works because the header declares `context_`
// first; the same order ends the session before the context is released.
GphotoLibrary::GphotoLibrary(std::optional<std::string> udid)
    : udid_(std::move(udid)), context_(gp_context_new()), camera_(nullptr, EndSession{context_.get()}) {}

// Returns an empty Session when the camera cannot be created or opened; callers test for that,
// nothing is thrown.
GphotoLibrary::Session GphotoLibrary::start(const Attached& camera) {
    Camera* opened = nullptr;
    if (gp_camera_new(&opened) < GP_OK) return Session(nullptr, EndSession{context_.get()});
    gp_camera_set_abilities(opened, camera.abilities);
    gp_camera_set_port_info(opened, camera.port);
    if (gp_camera_init(opened, context_.get()) < GP_OK) {
        // No session began, so the camera is only unreferenced here; EndSession would also call
        // gp_camera_exit.
        gp_camera_unref(opened);
        opened = nullptr;
    }
    return Session(opened, EndSession{context_.get()});
}

void GphotoLibrary::open() {
    // Ends the session of an earlier `open` first, so that on a `refresh` the same phone is not
    // still held when it is detected and opened again.
    camera_.reset();
    GPContext* context = context_.get();
    List detected;
    if (gp_camera_autodetect(detected.get(), context) < GP_OK) throw Unavailable{"no-device"};

    GPPortInfoList* ports = nullptr;
    CameraAbilitiesList* models = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    gp_abilities_list_new(&models);
    gp_abilities_list_load(models, context);
    struct Lists {
        GPPortInfoList* p;
        CameraAbilitiesList* m;
        ~Lists() {
            gp_port_info_list_free(p);
            gp_abilities_list_free(m);
        }
    } lists{ports, models};

    std::vector<Attached> attached;
    std::vector<CameraSeen> seen;  // what choose_camera decides on, one per attached camera
    for (int i = 0; i < gp_list_count(detected.get()); ++i) {
        const char* model = nullptr;
        const char* port = nullptr;
        gp_list_get_name(detected.get(), i, &model);
        gp_list_get_value(detected.get(), i, &port);
        if (!model || !port) continue;
        int port_index = gp_port_info_list_lookup_path(ports, port);
        int model_index = gp_abilities_list_lookup_model(models, model);
        if (port_index < GP_OK || model_index < GP_OK) continue;
        Attached camera{};
        gp_port_info_list_get_info(ports, port_index, &camera.port);
        gp_abilities_list_get_abilities(models, model_index, &camera.abilities);
        char* port_name = nullptr;
        gp_port_info_get_name(camera.port, &port_name);
        // `attached` and `seen` grow together, as `sessions` does below, so the index
        // choose_camera returns fits all three.
        attached.push_back(camera);
        seen.push_back(CameraSeen{model, port_name ? port_name : "", "", false});
    }

    // A UDID is matched against serials, which only an open session tells; the
    // sessions not chosen end with `sessions`.
    std::vector<Session> sessions;
    for (std::size_t i = 0; i < attached.size(); ++i) {
        sessions.push_back(Session(nullptr, EndSession{context}));
        // Without a UDID no session is opened here: each slot stays empty and only the chosen
        // camera is opened, further down.
        if (!udid_ || !looks_like_phone(seen[i])) continue;
        sessions[i] = start(attached[i]);
        if (sessions[i]) seen[i].serial = serial_of(sessions[i].get(), context);
        else seen[i].refused = true;
    }
    std::size_t chosen = choose_camera(seen, udid_);
    // With a UDID the chosen camera already has a session, since only an open one yields a serial
    // to match; it is moved out so that it survives `sessions`.
    camera_ = sessions[chosen] ? std::move(sessions[chosen]) : start(attached[chosen]);
    if (!camera_) throw Unavailable{"no-access"};
    find_album_root();
}

void GphotoLibrary::find_album_root() {
    CameraStorageInformation* storages = nullptr;
    int count = 0;
    if (gp_camera_get_storageinfo(camera_.get(), &storages, &count, context_.get()) < GP_OK || count < 1)
        throw Unavailable{"no-storage"};
    std::string base(1, '/');
    // `basedir` counts only when its bit in `fields` is set and it is not empty; otherwise the
    // search starts at "/".
    if ((storages[0].fields & GP_STORAGEINFO_BASE) && storages[0].basedir[0]) base.assign(storages[0].basedir);
    free(storages);
    List folders;
    if (gp_camera_folder_list_folders(camera_.get(), base.c_str(), folders.get(), context_.get()) < GP_OK)
        throw Unavailable{"no-storage"};
    // The base stays the album root unless a folder named exactly "DCIM" is found in it.
    root_ = base;
    for (const auto& name : names_of(folders.get()))
        if (name == "DCIM") root_ = join(base, name);
}

std::vector<std::string> GphotoLibrary::albums() {
    List folders;
    int r = gp_camera_folder_list_folders(camera_.get(), root_.c_str(), folders.get(), context_.get());
    if (r < GP_OK) throw std::runtime_error(gp_result_as_string(r));
    return names_of(folders.get());
}

// delete_run skips the album when this throws during its search, but in the confirmation a throw
// marks every deleted stem STILL.
std::vector<std::string> GphotoLibrary::files(const std::string& album) {
    List files;
    int r = gp_camera_folder_list_files(camera_.get(), join(root_, album).c_str(), files.get(), context_.get());
    if (r < GP_OK) throw std::runtime_error(gp_result_as_string(r));
    return names_of(files.get());
}

void GphotoLibrary::remove(const std::string& album, const std::string& name) {
    int r = gp_camera_file_delete(camera_.get(), join(root_, album).c_str(), name.c_str(), context_.get());
    // The result's text becomes the reason in delete_run's FAIL line.
    if (r < GP_OK) throw std::runtime_error(gp_result_as_string(r));
}

void GphotoLibrary::refresh() {
    // A new session: libgphoto2 keeps listings for the life of one.
    open();
}

}  // namespace velmora::ptp_delete
