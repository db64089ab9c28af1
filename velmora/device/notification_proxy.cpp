// The notification proxy (com.apple.mobile.notification_proxy), host side: posts
// one notification and shuts the proxy down. Lockdown framing, XML plists.
#include <chrono>

#include "velmora/device/lockdown_client.h"
#include "velmora/device/own_backup_transport.h"

namespace velmora::device::detail {

void post_to_notification_proxy(DeviceConnection& link, const std::string& name) {
    using namespace std::chrono_literals;
    PlistPtr post(plist_new_dict());
    plist_dict_set_item(post.get(), "Command", plist_new_string("PostNotification"));
    plist_dict_set_item(post.get(), "Name", plist_new_string(name.c_str()));
    send_framed_plist(link, post.get(), false);
    PlistPtr shutdown(plist_new_dict());
    plist_dict_set_item(shutdown.get(), "Command", plist_new_string("Shutdown"));
    send_framed_plist(link, shutdown.get(), false);
    // The proxy answers ProxyDeath and closes; anything else before it is skipped,
    // a few messages at most.
    for (int i = 0; i < 8; ++i) {
        PlistPtr answer = receive_framed_plist(link, 5s, 1u << 20, FailureSource::backup_service);
        if (plist_dict_string(answer.get(), "Command").value_or("") == "ProxyDeath") return;
    }
}

}  // namespace velmora::device::detail
