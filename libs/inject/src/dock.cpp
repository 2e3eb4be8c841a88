/*
 * Sends a named notification to the Dock through a private system function that is looked up at
 * run time, and logs a warning when the function is absent or returns an error.
 */
#include "quilmet/inject/dock.hpp"

#include <string>

#include "quilmet/inject/private_symbols.hpp"
#include "quilmet/platform/core_foundation.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {
namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos::dock";

}  // namespace

void send_dock_notification(std::string_view name) {
    auto send = load_private_function<platform::CoreDockSendNotificationFn>(
        APPLICATION_SERVICES_FRAMEWORK, application_services_cell(), "CoreDockSendNotification");
    if (send == nullptr) {
        log::warn(kTarget, "CoreDockSendNotification unavailable", {{"notification", name}});
        return;
    }
    auto cf = platform::Installed<platform::CoreFoundation>::get();
    // The view need not end in a null byte, while the CoreFoundation call takes a C string, so the
    // text is copied first.
    const std::string text(name);
    const auto string = cf ? cf->string_create_with_utf8(text.c_str()) : 0;
    const auto err = send(string, 0);
    if (err != 0) {
        log::warn(kTarget, "CoreDockSendNotification failed", {{"notification", name}, {"err", std::to_string(err)}});
    }
    // The string was created here and is released here, after the send has finished with it.
    if (string != 0) cf->release(string);
}

}  // namespace quilmet::inject
