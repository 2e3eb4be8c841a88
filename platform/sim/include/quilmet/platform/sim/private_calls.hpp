#pragma once
// The stand-in private-calls area: frameworks by path, each exporting named C functions. By default
// ApplicationServices exports the fake Dock and symbolic hot-key services below; a test can make a
// framework or a symbol missing. Every dlopen and dlsym is recorded, so a test can count the opens.
//
// The fake functions are plain C function pointers, so they answer for the stand-in made last (one
// per test). The Dock records the names it is sent and answers with a configurable result; the
// hot-key table keeps each key's value, its enabled state and every change of it. Failures:
// "CGSGetSymbolicHotKeyValue" and "CGSSetSymbolicHotKeyEnabled" return the failure code as error.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/private_calls.hpp"
#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"

namespace quilmet::platform::sim {

inline constexpr const char* kApplicationServicesPath =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
inline constexpr const char* kSkyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

struct SimHotKey {
    std::uint16_t key_equivalent = 0;
    std::uint16_t virtual_key = 0;
    std::uint32_t modifiers = 0;
    bool enabled = true;
};

class SimPrivateCalls final : public PrivateCalls {
public:
    SimPrivateCalls();
    ~SimPrivateCalls() override;
    SimPrivateCalls(const SimPrivateCalls&) = delete;
    SimPrivateCalls& operator=(const SimPrivateCalls&) = delete;

    // --- test controls
    void export_symbol(const std::string& framework, const std::string& name, void* function);
    void remove_framework(const std::string& framework);
    void remove_symbol(const std::string& framework, const std::string& name);

    // The Dock: the result of every notification, and the names received.
    void set_dock_result(std::int32_t result);
    std::vector<std::string> dock_notifications() const;

    void set_hotkey(std::uint32_t id, SimHotKey hotkey);
    bool hotkey_enabled(std::uint32_t id) const;
    // Every CGSSetSymbolicHotKeyEnabled call for the key, in order (also those that failed).
    std::vector<bool> hotkey_enable_history(std::uint32_t id) const;

    CallLog& calls() { return calls_; }

    // --- PrivateCalls
    LibraryHandle dl_open(const char* path, int mode) override;
    void* dl_sym(LibraryHandle handle, const char* name) override;

    // What the fake functions reach.
    static SimPrivateCalls* current();
    std::int32_t dock_send(CFStringRef name);
    std::int32_t hotkey_value(std::uint32_t id, std::uint16_t* key_equivalent, std::uint16_t* virtual_key,
                              std::uint32_t* modifiers);
    bool hotkey_is_enabled(std::uint32_t id);
    std::int32_t hotkey_set_enabled(std::uint32_t id, bool enabled);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, void*>> frameworks_;
    std::map<LibraryHandle, std::string> handles_;
    LibraryHandle next_handle_ = 0x5000;
    std::int32_t dock_result_ = 0;
    std::vector<std::string> notifications_;
    std::map<std::uint32_t, SimHotKey> hotkeys_;
    std::map<std::uint32_t, std::vector<bool>> enable_history_;
    CallLog calls_;
};

// Fresh private calls and the CoreFoundation they take their strings from, for one scope (a test).
struct ScopedSimPrivateCalls {
    std::shared_ptr<SimCoreFoundation> core_foundation = std::make_shared<SimCoreFoundation>();
    std::shared_ptr<SimPrivateCalls> private_calls = std::make_shared<SimPrivateCalls>();

    ScopedInstall<CoreFoundation> install_core_foundation{core_foundation};
    ScopedInstall<PrivateCalls> install_private_calls{private_calls};
};

}  // namespace quilmet::platform::sim
