#include "quilmet/platform/sim/private_calls.hpp"

#include <atomic>
#include <memory>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"

namespace quilmet::platform::sim {
namespace {

std::atomic<SimPrivateCalls*> g_current{nullptr};

// A hot-key id that the table does not know.
constexpr std::int32_t kUnknownHotKey = 1000;

std::int32_t fake_dock_send_notification(CFStringRef name, std::int32_t /*unused*/) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? -1 : sim->dock_send(name);
}
std::int32_t fake_get_symbolic_hotkey_value(std::uint32_t id, std::uint16_t* key_equivalent, std::uint16_t* virtual_key,
                                            std::uint32_t* modifiers) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? -1 : sim->hotkey_value(id, key_equivalent, virtual_key, modifiers);
}
bool fake_is_symbolic_hotkey_enabled(std::uint32_t id) {
    auto* sim = SimPrivateCalls::current();
    return sim != nullptr && sim->hotkey_is_enabled(id);
}
std::int32_t fake_set_symbolic_hotkey_enabled(std::uint32_t id, bool enabled) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? -1 : sim->hotkey_set_enabled(id, enabled);
}

template <class Fn>
void* as_symbol(Fn function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

SimPrivateCalls::SimPrivateCalls() {
    auto& services = frameworks_[kApplicationServicesPath];
    services["CoreDockSendNotification"] =
        as_symbol(static_cast<CoreDockSendNotificationFn>(&fake_dock_send_notification));
    services["CGSGetSymbolicHotKeyValue"] =
        as_symbol(static_cast<CGSGetSymbolicHotKeyValueFn>(&fake_get_symbolic_hotkey_value));
    services["CGSIsSymbolicHotKeyEnabled"] =
        as_symbol(static_cast<CGSIsSymbolicHotKeyEnabledFn>(&fake_is_symbolic_hotkey_enabled));
    services["CGSSetSymbolicHotKeyEnabled"] =
        as_symbol(static_cast<CGSSetSymbolicHotKeyEnabledFn>(&fake_set_symbolic_hotkey_enabled));
    frameworks_[kSkyLightPath];
    g_current.store(this);
}

SimPrivateCalls::~SimPrivateCalls() {
    auto* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

SimPrivateCalls* SimPrivateCalls::current() { return g_current.load(); }

void SimPrivateCalls::export_symbol(const std::string& framework, const std::string& name, void* function) {
    std::lock_guard lock(mutex_);
    frameworks_[framework][name] = function;
}

void SimPrivateCalls::remove_framework(const std::string& framework) {
    std::lock_guard lock(mutex_);
    frameworks_.erase(framework);
}

void SimPrivateCalls::remove_symbol(const std::string& framework, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto it = frameworks_.find(framework); it != frameworks_.end()) it->second.erase(name);
}

void SimPrivateCalls::set_dock_result(std::int32_t result) {
    std::lock_guard lock(mutex_);
    dock_result_ = result;
}

std::vector<std::string> SimPrivateCalls::dock_notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

void SimPrivateCalls::set_hotkey(std::uint32_t id, SimHotKey hotkey) {
    std::lock_guard lock(mutex_);
    hotkeys_[id] = hotkey;
}

bool SimPrivateCalls::hotkey_enabled(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = hotkeys_.find(id);
    return it != hotkeys_.end() && it->second.enabled;
}

std::vector<bool> SimPrivateCalls::hotkey_enable_history(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = enable_history_.find(id);
    return it == enable_history_.end() ? std::vector<bool>{} : it->second;
}

LibraryHandle SimPrivateCalls::dl_open(const char* path, int mode) {
    calls_.record("dlopen", std::string(path) + " mode=" + std::to_string(mode));
    std::lock_guard lock(mutex_);
    if (!frameworks_.contains(path)) return 0;
    const auto handle = next_handle_++;
    handles_.emplace(handle, path);
    return handle;
}

void* SimPrivateCalls::dl_sym(LibraryHandle handle, const char* name) {
    calls_.record("dlsym", name);
    std::lock_guard lock(mutex_);
    if (handle == kRtldDefault) {
        // The default scope: every framework the process has.
        for (auto& [path, symbols] : frameworks_) {
            if (auto symbol = symbols.find(name); symbol != symbols.end()) return symbol->second;
        }
        return nullptr;
    }
    auto opened = handles_.find(handle);
    if (opened == handles_.end()) return nullptr;
    auto framework = frameworks_.find(opened->second);
    if (framework == frameworks_.end()) return nullptr;
    auto symbol = framework->second.find(name);
    return symbol == framework->second.end() ? nullptr : symbol->second;
}

std::int32_t SimPrivateCalls::dock_send(CFStringRef name) {
    auto cf = std::dynamic_pointer_cast<SimCoreFoundation>(Installed<CoreFoundation>::get());
    auto text = cf ? cf->string_value(name) : std::nullopt;
    calls_.record("CoreDockSendNotification", text.value_or("<not a string>"));
    std::lock_guard lock(mutex_);
    notifications_.push_back(text.value_or(""));
    return dock_result_;
}

std::int32_t SimPrivateCalls::hotkey_value(std::uint32_t id, std::uint16_t* key_equivalent, std::uint16_t* virtual_key,
                                           std::uint32_t* modifiers) {
    calls_.record("CGSGetSymbolicHotKeyValue", std::to_string(id));
    if (auto failure = calls_.take_failure("CGSGetSymbolicHotKeyValue")) return static_cast<std::int32_t>(*failure);
    std::lock_guard lock(mutex_);
    auto it = hotkeys_.find(id);
    if (it == hotkeys_.end()) return kUnknownHotKey;
    *key_equivalent = it->second.key_equivalent;
    *virtual_key = it->second.virtual_key;
    *modifiers = it->second.modifiers;
    return 0;
}

bool SimPrivateCalls::hotkey_is_enabled(std::uint32_t id) {
    calls_.record("CGSIsSymbolicHotKeyEnabled", std::to_string(id));
    return hotkey_enabled(id);
}

std::int32_t SimPrivateCalls::hotkey_set_enabled(std::uint32_t id, bool enabled) {
    calls_.record("CGSSetSymbolicHotKeyEnabled", std::to_string(id) + (enabled ? " true" : " false"));
    std::lock_guard lock(mutex_);
    enable_history_[id].push_back(enabled);
    if (auto failure = calls_.take_failure("CGSSetSymbolicHotKeyEnabled")) return static_cast<std::int32_t>(*failure);
    auto it = hotkeys_.find(id);
    if (it == hotkeys_.end()) return kUnknownHotKey;
    it->second.enabled = enabled;
    return 0;
}

}  // namespace quilmet::platform::sim
