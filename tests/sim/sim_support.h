#pragma once
// Helpers for the simulator's own tests: run a stock tool and capture its output;
// a libimobiledevice AFC session over usbmux or straight to a Network phone.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

namespace velmora::testing {

struct ToolRun {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};

inline ToolRun run_tool(const std::string& command_line) {
    ToolRun run;
    FILE* pipe = ::popen((command_line + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// One phone's lockdown session and file service, freed in reverse order.
struct Afc {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    afc_client_t afc = nullptr;

    // `network`: reach a Network phone directly at its listed address, as
    // libimobiledevice does, rather than through usbmux.
    explicit Afc(const char* udid, bool network = false) {
        auto lookup = network ? IDEVICE_LOOKUP_NETWORK : IDEVICE_LOOKUP_USBMUX;
        if (idevice_new_with_options(&device, udid, lookup) != IDEVICE_E_SUCCESS) throw std::runtime_error("no device");
        if (lockdownd_client_new_with_handshake(device, &lockdown, "test") != LOCKDOWN_E_SUCCESS)
            throw std::runtime_error("no lockdown");
        if (lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) != LOCKDOWN_E_SUCCESS)
            throw std::runtime_error("no afc service");
        if (afc_client_new(device, service, &afc) != AFC_E_SUCCESS) throw std::runtime_error("no afc client");
    }
    ~Afc() {
        if (afc) afc_client_free(afc);
        if (service) lockdownd_service_descriptor_free(service);
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
    }

    afc_error_t list(const char* path, std::vector<std::string>& names) {
        char** list = nullptr;
        afc_error_t e = afc_read_directory(afc, path, &list);
        names.clear();
        for (int i = 0; list && list[i]; ++i) names.push_back(list[i]);
        if (list) afc_dictionary_free(list);
        return e;
    }
    afc_error_t stat(const char* path, std::map<std::string, std::string>& info) {
        char** kv = nullptr;
        afc_error_t e = afc_get_file_info(afc, path, &kv);
        info.clear();
        for (int i = 0; kv && kv[i] && kv[i + 1]; i += 2) info[kv[i]] = kv[i + 1];
        if (kv) afc_dictionary_free(kv);
        return e;
    }
    // Reads the whole file in `chunk` requests; returns the first error.
    afc_error_t read_all(const char* path, std::string& out, uint32_t chunk = 1 << 20) {
        uint64_t handle = 0;
        out.clear();
        afc_error_t e = afc_file_open(afc, path, AFC_FOPEN_RDONLY, &handle);
        if (e != AFC_E_SUCCESS) return e;
        std::string buf(chunk, '\0');
        for (;;) {
            uint32_t got = 0;
            e = afc_file_read(afc, handle, buf.data(), chunk, &got);
            if (e != AFC_E_SUCCESS || got == 0) break;
            out.append(buf.data(), got);
        }
        afc_file_close(afc, handle);
        return e;
    }
};

}  // namespace velmora::testing
