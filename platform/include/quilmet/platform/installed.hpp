#pragma once
// Each platform area is an interface; the process holds one installed implementation per area.
// The agent's main and the test fixtures install them (the Linux stand-in here); code above the
// layer asks for the area it needs and never knows which implementation it got.

#include <memory>
#include <mutex>

namespace quilmet::platform {

template <class Area>
class Installed {
public:
    static std::shared_ptr<Area> get() {
        std::lock_guard lock(mutex_);
        return area_;
    }
    static void set(std::shared_ptr<Area> area) {
        std::lock_guard lock(mutex_);
        area_ = std::move(area);
    }

private:
    static inline std::mutex mutex_;
    static inline std::shared_ptr<Area> area_;
};

// Installs an implementation for the lifetime of the scope (tests), restoring the previous one.
template <class Area>
class ScopedInstall {
public:
    explicit ScopedInstall(std::shared_ptr<Area> area) : previous_(Installed<Area>::get()) {
        Installed<Area>::set(std::move(area));
    }
    ~ScopedInstall() { Installed<Area>::set(std::move(previous_)); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    std::shared_ptr<Area> previous_;
};

}  // namespace quilmet::platform
