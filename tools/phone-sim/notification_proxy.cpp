// The notification proxy (com.apple.mobile.notification_proxy): the host posts
// notifications ("sync will start", "sync did finish") and asks to observe others
// (e.g. the user cancelling a sync on the phone). Lockdown framing, XML or binary
// property lists. Nothing on the simulated phone ever fires an observed
// notification, so the phone only answers Shutdown with ProxyDeath.
// One thread per connection.
#include <iostream>

#include "tools/phone-sim/services.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {

void serve_notification_proxy(Simulator&, Phone&, int fd) {
    for (;;) {
        Plist msg = receive_framed(fd);
        std::string command = dict_string(msg.get(), "Command").value_or("");
        if (command == "Shutdown") {
            Plist answer = new_dict();
            set_string(answer.get(), "Command", "ProxyDeath");
            send_framed(fd, answer.get());
            return;
        }
        // PostNotification and ObserveNotification need no answer.
    }
}

}  // namespace velmora::phonesim
