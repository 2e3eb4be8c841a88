/*
 * Runs the HID manager and turns its matching and removal callbacks into hotplug events. The
 * callbacks arrive on the manager's queue, keep a map from device to registry entry id, and
 * broadcast each event to the rings of the registered watchers. A HotplugStream reads one such
 * ring, keeps the manager alive and unregisters itself when destroyed. The manager's destructor
 * cancels and waits before it frees the context the callbacks use.
 */
#include "quilmet/korvane/manager.hpp"

#include <future>

#include "quilmet/korvane/transport_error.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::korvane {

std::shared_ptr<platform::DispatchQueue> hid_queue() {
    // The first call decides for good: if no dispatch is installed then, the null result is kept
    // as well.
    static std::shared_ptr<platform::DispatchQueue> queue = [] {
        auto dispatch = platform::Installed<platform::Dispatch>::get();
        return dispatch ? dispatch->create_serial_queue("korvane") : nullptr;
    }();
    return queue;
}

namespace {
// Counts the HID callbacks running on this thread, so on_hid_queue() can tell whether a blocking
// wait here would hold up the queue. A count, unlike a flag, stays right when callbacks nest.
thread_local int hid_queue_callbacks = 0;
}  // namespace

void run_hid_queue_callback(const std::function<void()>& callback) {
    ++hid_queue_callbacks;
    runtime::run_guarded(callback);
    --hid_queue_callbacks;
}

bool on_hid_queue() { return hid_queue_callbacks > 0; }

void ManagerContext::broadcast(HotplugEvent event) {
    std::lock_guard lock(watchers_mutex);
    for (auto& [id, queue] : watchers) {
        // A watcher that falls behind loses its own oldest events; it neither delays the callback
        // nor affects the other watchers.
        queue->events.push_displacing(event, [](HotplugEvent) {});
        queue->waker.wake();
    }
}

namespace {

Result<RegistryEntryId, TransportError> device_entry_id(platform::Hid& hid, platform::HidDeviceRef device) {
    auto service = hid.get_service(device);
    if (service == 0) return err(TransportError::message("Failed to get mach port"));
    auto id = hid.get_registry_entry_id(service);
    if (!id) return err(TransportError::message("Failed to retrieve entry id"));
    return RegistryEntryId{*id};
}

// The id is stored at connection because the removal callback gets only the device reference and
// looks the id up in the map.
void on_matching(platform::Hid& hid, ManagerContext& ctx, platform::HidDeviceRef device) {
    auto id = device_entry_id(hid, device);
    if (!id) {
        log::debug(kManagerTarget, fmt::format("Failed to get device id: {}", id.error()));
        return;
    }
    {
        std::lock_guard lock(ctx.device_map_mutex);
        auto [it, inserted] = ctx.device_map.try_emplace(device, *id);
        if (!inserted) {
            log::warn(kManagerTarget, fmt::format("Device 0x{:x} connected with {:?} already has a stored device id {:?}",
                                                  device, *id, it->second));
            // The newer id wins, and no Disconnected event is sent for the one it replaces.
            it->second = *id;
        }
    }
    // The map lock is released before the broadcast takes the watchers lock, so the two are not
    // held together and cannot deadlock by order.
    ctx.broadcast(HotplugEvent{HotplugKind::Connected, *id});
}

void on_removal(ManagerContext& ctx, platform::HidDeviceRef device) {
    std::optional<RegistryEntryId> id;
    {
        std::lock_guard lock(ctx.device_map_mutex);
        if (auto it = ctx.device_map.find(device); it != ctx.device_map.end()) {
            id = it->second;
            // Erasing the entry lets the same device reference connect again later without the
            // warning in on_matching().
            ctx.device_map.erase(it);
        }
    }
    if (!id) {
        log::debug(kManagerTarget, "Device disconnected but ID not found");
        return;
    }
    ctx.broadcast(HotplugEvent{HotplugKind::Disconnected, *id});
}

}  // namespace

HidManager::HidManager(std::shared_ptr<platform::Hid> hid, std::shared_ptr<platform::DispatchQueue> queue)
    : hid_(std::move(hid)), queue_(std::move(queue)), context_(std::make_unique<ManagerContext>()) {}

// A manager object comes back even when the platform manager cannot be created. Its ref_ is then
// 0: watchers can register but get no events, and copy_devices() returns nothing.
std::shared_ptr<HidManager> HidManager::create(std::shared_ptr<platform::Hid> hid,
                                               std::shared_ptr<platform::DispatchQueue> queue) {
    std::shared_ptr<HidManager> manager(new HidManager(std::move(hid), std::move(queue)));
    log::trace(kManagerTarget, "Creating manager");
    auto& h = *manager->hid_;
    manager->ref_ = h.create_manager();
    if (manager->ref_ == 0) {
        // Without a manager nothing is ever matched and the device set stays absent.
        log::error(kManagerTarget, "Failed to create HID manager");
        return manager;
    }
    h.set_manager_dispatch_queue(manager->ref_, manager->queue_);
    h.set_device_matching_all(manager->ref_);
    // Raw pointers keep the callbacks from owning the manager. They stay valid because the
    // destructor waits for the cancel before it frees the context.
    auto* ctx = manager->context_.get();
    auto* platform_hid = manager->hid_.get();
    h.register_device_matching_callback(manager->ref_, [ctx, platform_hid](platform::HidDeviceRef device) {
        run_hid_queue_callback([&] { on_matching(*platform_hid, *ctx, device); });
    });
    h.register_device_removal_callback(manager->ref_, [ctx](platform::HidDeviceRef device) {
        run_hid_queue_callback([&] { on_removal(*ctx, device); });
    });
    log::trace(kManagerTarget, "Scheduling manager with run loop");
    // Activation comes last, so no device can be matched before both callbacks are registered.
    h.activate_manager(manager->ref_);
    return manager;
}

std::shared_ptr<HidManager> HidManager::shared() {
    static std::shared_ptr<HidManager> manager =
        create(platform::Installed<platform::Hid>::get(), hid_queue());
    return manager;
}

HidManager::~HidManager() {
    if (ref_ != 0) {
        std::promise<void> cancelled;
        auto done = cancelled.get_future();
        hid_->set_manager_cancel_handler(ref_, [&cancelled] { cancelled.set_value(); });
        hid_->cancel_manager(ref_);
        // The handler refers to the promise on this stack, and callbacks may still use the
        // context, so both must outlast the cancel.
        done.wait();
        context_.reset();
        hid_->release_manager(ref_);
    }
}

// The watcher is registered before the stream is returned, so events from then on are queued even
// if nobody polls yet. Earlier events are not replayed.
HotplugStream HidManager::watch_hid_devices() {
    auto id = context_->next_watcher_id.fetch_add(1);
    auto queue = std::make_shared<WatcherQueue>();
    {
        std::lock_guard lock(context_->watchers_mutex);
        context_->watchers.emplace_back(id, queue);
        log::trace(kManagerTarget,
                   fmt::format("Registered watcher with id {} (total: {})", id, context_->watchers.size()));
    }
    // shared_from_this() needs a manager owned by a shared_ptr, which create() ensures.
    return HotplugStream(std::move(queue), shared_from_this(), id);
}

// An absent result means there is no platform manager, which differs from an empty list of
// devices.
std::optional<std::vector<platform::HidDeviceRef>> HidManager::copy_devices() {
    if (ref_ == 0) return std::nullopt;
    return hid_->copy_devices(ref_);
}

std::size_t HidManager::watcher_count() {
    std::lock_guard lock(context_->watchers_mutex);
    return context_->watchers.size();
}

void HidManager::unregister(std::uint64_t id) {
    std::lock_guard lock(context_->watchers_mutex);
    std::erase_if(context_->watchers, [id](const auto& w) { return w.first == id; });
    log::trace(kManagerTarget,
               fmt::format("Unregistered watcher with id {} (remaining: {})", id, context_->watchers.size()));
}

// The stream's own watcher is unregistered first, or it would stay in the list with no reader. The
// moved-from stream has a null manager_, so its destructor does not unregister the id that now
// belongs here.
HotplugStream& HotplugStream::operator=(HotplugStream&& other) noexcept {
    if (this != &other) {
        unregister();
        queue_ = std::move(other.queue_);
        manager_ = std::move(other.manager_);
        id_ = other.id_;
    }
    return *this;
}

HotplugStream::~HotplugStream() { unregister(); }

void HotplugStream::unregister() {
    if (manager_) {
        manager_->unregister(id_);
        manager_.reset();
    }
    queue_.reset();
}

namespace {
std::optional<HotplugEvent> poll_queue(WatcherQueue& queue, runtime::Waker waker) {
    // The waker is registered before the pop, so an event that arrives after an empty pop still
    // wakes the caller.
    queue.waker.register_waker(std::move(waker));
    return queue.events.try_pop();
}
}  // namespace

std::optional<HotplugEvent> HotplugStream::poll_next(runtime::Waker waker) { return poll_queue(*queue_, std::move(waker)); }

// Leaves the registered waker alone. As with poll_next(), the stream must not be moved-from, since
// its queue_ is then null.
std::optional<HotplugEvent> HotplugStream::try_next() { return queue_->events.try_pop(); }

asio::awaitable<std::optional<HotplugEvent>> HotplugStream::next() {
    // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
    auto queue = queue_;
    // The lambda shares ownership of the ring, which therefore outlives the stream if that is
    // destroyed during the wait.
    auto poll = [queue](runtime::Waker waker) { return poll_queue(*queue, std::move(waker)); };
    auto event = co_await runtime::poll_until_ready<HotplugEvent>(std::move(poll));
    co_return event;
}

}  // namespace quilmet::korvane
