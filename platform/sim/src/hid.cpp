/*
 * Simulates HID managers, devices and the device registry in memory, with test controls to plug
 * nodes in and out, inject reports and make calls fail. A node is the hardware; a device is one
 * handle to it, made by a manager or by create_device, and tied to one attach of the node through
 * its service number. Methods change the shared state under one mutex, gather the callbacks that
 * are due, and post them to the owner's queue after unlocking. Posted work looks its manager or
 * device up again when it runs, so a release or cancel in between silences it. Managers and
 * devices must be activated before they get callbacks.
 */
#include "quilmet/platform/sim/hid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim {

PropertyMap hid_properties(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t usage_page,
                           std::uint16_t usage, std::string product, std::int64_t max_input_report_size) {
    return PropertyMap{
        {"Product", std::move(product)},
        {"VendorID", PropertyNumber{vendor_id}},
        {"ProductID", PropertyNumber{product_id}},
        {"PrimaryUsagePage", PropertyNumber{usage_page}},
        {"PrimaryUsage", PropertyNumber{usage}},
        {"MaxInputReportSize", PropertyNumber{max_input_report_size}},
    };
}

// The pairs (1, 6) and (12, 1) give an array of two dictionaries in that order; an empty list
// gives an empty array.
PropertyValue usage_pairs(const std::vector<std::pair<std::int64_t, std::int64_t>>& page_usage_pairs) {
    PropertyArray array;
    for (auto [page, usage] : page_usage_pairs) {
        array.elements.push_back(PropertyDictionary{{"DeviceUsagePage", PropertyNumber{page}},
                                                    {"DeviceUsage", PropertyNumber{usage}}});
    }
    return array;
}

// Stays in the map after a detach, so its write log and properties can still be read. Attaching
// again under the same id resets it.
struct SimHid::Node {
    std::uint64_t id = 0;
    std::uint64_t reported_id = 0;  // what the registry answers for the service
    // New for each attach, so it tells this attach from an earlier one under the same id.
    ServiceRef service = 0;
    PropertyMap properties;
    NodeFaults faults;
    bool attached = true;
    // Results for the next writes, used up front to back before write_result applies again.
    std::deque<IOReturn> one_shot_results;
    IOReturn write_result = kIOReturnSuccess;
    bool hold = false;
    // Writers now blocked in set_report; it goes down only as each of them wakes and leaves.
    std::size_t held = 0;
    BoundedLog<OutputReport> writes{kRequestLogLimit};
    std::shared_ptr<NodeModel> model;
    // One handle for each manager that matches this node. release_manager uses it to find the
    // devices it must erase.
    std::map<HidManagerRef, HidDeviceRef> manager_refs;
    // Registry id of the parent, or 0 at the top; search_property follows it.
    std::uint64_t parent = 0;
};

struct SimHid::Manager {
    std::shared_ptr<DispatchQueue> queue;
    std::function<void(HidDeviceRef)> matching;
    std::function<void(HidDeviceRef)> removal;
    std::function<void()> cancel_handler;
    bool matching_all = false;
    bool activated = false;
    bool cancelled = false;
};

struct SimHid::Device {
    std::uint64_t node = 0;
    // The attach of the node the device was made for: a node attached again under the same id
    // is another device, which a handle of the earlier one never reaches.
    ServiceRef service = 0;
    HidManagerRef manager = 0;  // 0: made by create_device
    // Matters only for handles from create_device; release_device ignores those of a manager.
    int retain = 1;
    bool open = false;
    std::shared_ptr<DispatchQueue> queue;
    // Memory of the caller, not a copy. It must stay alive for as long as input callbacks can run.
    std::span<std::uint8_t> buffer;
    std::function<void(std::span<const std::uint8_t>)> input;
    std::function<void()> removal;
    std::function<void()> cancel_handler;
    bool activated = false;
    bool cancelled = false;
};

// Held by shared pointer: queued callbacks and blocked writers keep their own reference, so the
// state can outlive the SimHid object.
struct SimHid::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::map<std::uint64_t, Node> nodes;
    struct Entry {
        ServiceRef service = 0;
        PropertyMap properties;
        std::uint64_t parent = 0;
    };
    std::map<std::uint64_t, Entry> entries;  // registry entries that are no HID nodes
    std::vector<std::uint64_t> order;  // attach order: the device set's order
    std::map<HidManagerRef, Manager> managers;
    std::map<HidDeviceRef, Device> devices;
    std::uint64_t next_entry_id = 4294970000ULL;
    ServiceRef next_service = 0x1000;
    HidManagerRef next_manager = 1;
    // Manager handles and create_device handles draw on this one counter, so a ref names one
    // device whoever made it.
    HidDeviceRef next_device = 0x600000001000ULL;
    bool device_list_absent = false;
    AccessStatus access = AccessStatus::Granted;
    bool request_result = true;
    std::function<void(std::uint64_t)> open_hook;
    // The transparent comparator lets record look up a string_view without building a string.
    std::map<std::string, std::function<void()>, std::less<>> call_hooks;

    Node* node(std::uint64_t id) {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }
    // Also finds detached nodes, so callers that need a present node must check attached
    // themselves.
    Node* node_of_service(ServiceRef service) {
        for (auto& [id, n] : nodes) {
            if (n.service == service) return &n;
        }
        return nullptr;
    }
    Device* device(HidDeviceRef ref) {
        auto it = devices.find(ref);
        return it == devices.end() ? nullptr : &it->second;
    }
    // The node the device was made for, while it is still that attach of the node.
    Node* node_of(const Device& d) {
        auto* n = node(d.node);
        return n != nullptr && n->service == d.service ? n : nullptr;
    }
    // Call with the mutex held. Refs advance by 0x40: 0x600000001000 is followed by
    // 0x600000001040. The new ref replaces the one this manager had for the node.
    HidDeviceRef new_manager_ref(HidManagerRef manager, Node& n) {
        auto ref = next_device;
        next_device += 0x40;
        Device d;
        d.node = n.id;
        d.service = n.service;
        d.manager = manager;
        devices[ref] = std::move(d);
        n.manager_refs[manager] = ref;
        return ref;
    }

    // Work for a manager's queue: its matching or removal callback with `ref`, unless the
    // manager is gone or cancelled by the time it runs.
    static std::function<void()> manager_call(std::shared_ptr<State> state, HidManagerRef manager, HidDeviceRef ref,
                                              std::function<void(HidDeviceRef)> Manager::*callback) {
        // The manager is looked up when the work runs, not when it is queued, so a callback
        // registered in between is the one used. It is copied and called after unlocking, because
        // it may call back into SimHid.
        return [state = std::move(state), manager, ref, callback] {
            std::unique_lock l(state->mutex);
            auto m = state->managers.find(manager);
            if (m == state->managers.end() || m->second.cancelled || !(m->second.*callback)) return;
            auto cb = m->second.*callback;
            l.unlock();
            cb(ref);
        };
    }
};

namespace {
// Without a queue the work runs here, on the calling thread. Callers must therefore not hold the
// state mutex, which the work itself locks.
void post(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work) {
    if (queue) {
        queue->async(std::move(work));
    } else {
        work();
    }
}
}  // namespace

SimHid::SimHid() : state_(std::make_shared<State>()) {}

SimHid::~SimHid() {
    // Let every held writer go before the state goes away under it.
    std::lock_guard lock(state_->mutex);
    for (auto& [id, n] : state_->nodes) n.hold = false;
    state_->cv.notify_all();
}

// ---------------------------------------------------------------- test controls

std::uint64_t SimHid::attach(NodeSpec spec) {
    // Work gathered under the lock and posted after it; with a null queue it would otherwise run
    // inside the lock and deadlock.
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> posts;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = spec.registry_entry_id != 0 ? spec.registry_entry_id : state_->next_entry_id++;
        auto& n = state_->nodes[id];
        // Attaching under a known id starts afresh: write log, faults, held count and manager
        // handles are cleared. The new service number, say 0x1001 after 0x1000, is what cuts off
        // handles of the earlier attach.
        n = Node{};
        n.id = id;
        n.reported_id = id;
        n.service = state_->next_service++;
        n.properties = std::move(spec.properties);
        n.faults = spec.faults;
        n.parent = spec.parent;
        // Removes an entry left by a node that was still attached, so the id appears once and
        // moves to the end.
        std::erase(state_->order, id);
        state_->order.push_back(id);
        for (auto& [mref, m] : state_->managers) {
            if (!m.matching_all) continue;
            auto ref = state_->new_manager_ref(mref, n);
            // A manager that isn't active yet only gets the handle; activate_manager announces the
            // node later.
            if (m.activated && !m.cancelled) {
                posts.emplace_back(m.queue, State::manager_call(state_, mref, ref, &Manager::matching));
            }
        }
    }
    // Runs after the lock is released, because record takes the same mutex and may run a hook. The
    // hook thus sees the node attached, before its matching callbacks are posted.
    record("sim.attach", fmt::format("{}", id));
    for (auto& [q, w] : posts) post(q, std::move(w));
    return id;
}

// Marks the node as gone but keeps it and its handles, so owners can still look at a device in
// their removal callback. A second detach does nothing.
void SimHid::detach(std::uint64_t registry_entry_id) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> posts;
    {
        std::lock_guard lock(state_->mutex);
        auto* n = state_->node(registry_entry_id);
        if (n == nullptr || !n->attached) return;
        n->attached = false;
        std::erase(state_->order, registry_entry_id);
        for (auto& [mref, ref] : n->manager_refs) {
            auto it = state_->managers.find(mref);
            if (it == state_->managers.end() || !it->second.activated || it->second.cancelled) continue;
            posts.emplace_back(it->second.queue, State::manager_call(state_, mref, ref, &Manager::removal));
        }
        for (auto& [dref, d] : state_->devices) {
            // Only handles from create_device made for this very attach; manager handles were
            // covered by the loop above, and a handle of an earlier attach has nothing left to
            // lose.
            if (d.node != registry_entry_id || d.service != n->service || d.manager != 0 || !d.activated ||
                d.cancelled)
                continue;
            // Captures the ref, not a pointer: the device may be released or cancelled before the
            // queue gets to this.
            posts.emplace_back(d.queue, [state = state_, dref = dref] {
                std::unique_lock l(state->mutex);
                auto* dev = state->device(dref);
                if (dev == nullptr || dev->cancelled || !dev->removal) return;
                auto cb = dev->removal;
                l.unlock();
                cb();
            });
        }
        state_->cv.notify_all();  // held writes fail now
    }
    record("sim.detach", fmt::format("{}", registry_entry_id));
    for (auto& [q, w] : posts) post(q, std::move(w));
}

// Announces the node to active managers again with the same handles. A nonzero new id changes only
// what get_registry_entry_id answers: after rematch(10, 11) the node reports 11, but test controls
// and get_matching_service still find it under 10.
void SimHid::rematch(std::uint64_t registry_entry_id, std::uint64_t new_entry_id) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> posts;
    {
        std::lock_guard lock(state_->mutex);
        auto* n = state_->node(registry_entry_id);
        if (n == nullptr) return;
        if (new_entry_id != 0) n->reported_id = new_entry_id;
        for (auto& [mref, ref] : n->manager_refs) {
            auto it = state_->managers.find(mref);
            if (it == state_->managers.end() || !it->second.activated || it->second.cancelled) continue;
            posts.emplace_back(it->second.queue, State::manager_call(state_, mref, ref, &Manager::matching));
        }
    }
    for (auto& [q, w] : posts) post(q, std::move(w));
}

void SimHid::set_property(std::uint64_t registry_entry_id, std::string key, PropertyValue value) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->properties.insert_or_assign(std::move(key), std::move(value));
}

void SimHid::remove_property(std::uint64_t registry_entry_id, std::string_view key) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) {
        if (auto it = n->properties.find(key); it != n->properties.end()) n->properties.erase(it);
    }
}

// Replaces the whole set of faults; they are not merged with the earlier ones.
void SimHid::set_faults(std::uint64_t registry_entry_id, NodeFaults faults) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->faults = faults;
}

// Sends a report to each activated, uncancelled create_device handle of this attach that has an
// input callback. Being open is not a condition, and manager handles get nothing. A report for a
// detached node is dropped.
void SimHid::inject_input(std::uint64_t registry_entry_id, std::vector<std::uint8_t> report) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> posts;
    {
        std::lock_guard lock(state_->mutex);
        auto* n = state_->node(registry_entry_id);
        if (n == nullptr || !n->attached) return;
        // One immutable copy serves all the queued deliveries, however many devices listen.
        auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(report));
        for (auto& [dref, d] : state_->devices) {
            if (d.node != registry_entry_id || d.service != n->service || d.manager != 0 || !d.activated ||
                d.cancelled || !d.input)
                continue;
            posts.emplace_back(d.queue, [state = state_, dref = dref, shared] {
                std::unique_lock l(state->mutex);
                auto* dev = state->device(dref);
                if (dev == nullptr || dev->cancelled || !dev->input) return;
                // A report longer than the buffer is cut: 64 bytes into a 32 byte buffer deliver
                // the first 32. A shorter one is passed with its own length.
                auto n = std::min(shared->size(), dev->buffer.size());
                std::copy_n(shared->begin(), n, dev->buffer.begin());
                auto cb = dev->input;
                auto buffer = dev->buffer;
                // The callback reads the device's buffer without the lock, so reports to one
                // device rely on a serial queue to keep the next from overwriting it.
                l.unlock();
                cb(std::span<const std::uint8_t>(buffer.data(), n));
            });
        }
    }
    for (auto& [q, w] : posts) post(q, std::move(w));
}

// Stays in force for later writes, while push_write_result covers one write. With success set here
// and one error pushed, the next write returns the error and the one after it succeeds.
void SimHid::set_write_result(std::uint64_t registry_entry_id, IOReturn code) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->write_result = code;
}

void SimHid::push_write_result(std::uint64_t registry_entry_id, IOReturn code) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->one_shot_results.push_back(code);
}

// Affects writes that start from now on: each is logged and then blocks until release_writes, a
// detach or a new attach of the node.
void SimHid::hold_writes(std::uint64_t registry_entry_id) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->hold = true;
}

void SimHid::release_writes(std::uint64_t registry_entry_id) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->hold = false;
    state_->cv.notify_all();
}

std::size_t SimHid::held_write_count(std::uint64_t registry_entry_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->nodes.find(registry_entry_id);
    return it == state_->nodes.end() ? 0 : it->second.held;
}

// The node may be attached after the wait begins. There is no time limit, and the count is of
// writers blocked at the same moment.
void SimHid::wait_for_held_writes(std::uint64_t registry_entry_id, std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] {
        auto it = state_->nodes.find(registry_entry_id);
        return it != state_->nodes.end() && it->second.held >= count;
    });
}

// Consulted only for writes that would otherwise succeed; it may then replace the result.
void SimHid::set_model(std::uint64_t registry_entry_id, std::shared_ptr<NodeModel> model) {
    std::lock_guard lock(state_->mutex);
    if (auto* n = state_->node(registry_entry_id)) n->model = std::move(model);
}

// Includes writes that failed afterwards, since logging comes first. The log survives a detach but
// starts empty on a new attach.
std::vector<OutputReport> SimHid::writes(std::uint64_t registry_entry_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->nodes.find(registry_entry_id);
    return it == state_->nodes.end() ? std::vector<OutputReport>{} : it->second.writes.snapshot();
}

// Makes copy_devices return no list at all, which callers must handle apart from an empty one.
void SimHid::set_device_list_absent(bool absent) {
    std::lock_guard lock(state_->mutex);
    state_->device_list_absent = absent;
}

void SimHid::set_input_monitoring_access(AccessStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->access = status;
}

// Decides the answer to a later access request. Only a granted request changes the access status.
void SimHid::set_access_request_result(bool granted) {
    std::lock_guard lock(state_->mutex);
    state_->request_result = granted;
}

void SimHid::set_open_hook(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->open_hook = std::move(hook);
}

// One hook for each call name: setting another replaces it, and an empty function turns it off.
void SimHid::set_call_hook(std::string call, std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->call_hooks.insert_or_assign(std::move(call), std::move(hook));
}

// Must be called without the state mutex, which it locks itself. The hook is copied and runs
// unlocked, so it can call into SimHid. Most methods record before they act, so a hook can, for
// example, detach a node just before the call looks it up.
void SimHid::record(std::string_view name, std::string args) {
    calls_.record(name, std::move(args));
    std::function<void()> hook;
    {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->call_hooks.find(name); it != state_->call_hooks.end()) hook = it->second;
    }
    if (hook) hook();
}

void SimHid::drain() {
    // Callbacks may queue further work; two passes settle what one round of them queues.
    for (int pass = 0; pass < 2; ++pass) {
        // The set drains a queue shared by several owners once per pass, and its shared pointers
        // keep a queue alive if a callback releases the owner.
        std::set<std::shared_ptr<DispatchQueue>> queues;
        {
            std::lock_guard lock(state_->mutex);
            for (auto& [r, m] : state_->managers) {
                if (m.queue) queues.insert(m.queue);
            }
            for (auto& [r, d] : state_->devices) {
                if (d.queue) queues.insert(d.queue);
            }
        }
        for (auto& q : queues) {
            // Drained without the mutex, because the queued work locks it. Queues of another type
            // are skipped.
            if (auto* serial = dynamic_cast<SimSerialQueue*>(q.get())) serial->drain();
        }
    }
}

// Manager handles are left out because their manager owns them; what remains are the handles a
// client must release itself.
std::size_t SimHid::live_device_refs() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->devices.begin(), state_->devices.end(), [](const auto& e) { return e.second.manager == 0; }));
}

std::size_t SimHid::open_device_count(std::uint64_t registry_entry_id) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->devices.begin(), state_->devices.end(), [&](const auto& e) {
        return e.second.node == registry_entry_id && e.second.open;
    }));
}

std::size_t SimHid::live_manager_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->managers.size();
}

// ---------------------------------------------------------------- manager

HidManagerRef SimHid::create_manager() {
    record("create_manager");
    // The call is logged first and a planned failure is taken next, so a failing call leaves a
    // trace but changes no state.
    if (calls_.take_failure("create_manager")) return 0;
    std::lock_guard lock(state_->mutex);
    auto ref = state_->next_manager++;
    state_->managers[ref] = Manager{};
    return ref;
}

// Set this before activate_manager: activation posts its first callbacks to the queue it finds
// then, and with none they run on the calling thread.
void SimHid::set_manager_dispatch_queue(HidManagerRef manager, std::shared_ptr<DispatchQueue> queue) {
    record("set_manager_dispatch_queue", queue ? queue->label() : std::string("null"));
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->managers.find(manager); it != state_->managers.end()) it->second.queue = std::move(queue);
}

// Makes a handle for each attached node but posts nothing. It must come before activate_manager,
// which announces only handles that exist by then. A repeated call returns early, as it would
// otherwise replace handles that clients already hold.
void SimHid::set_device_matching_all(HidManagerRef manager) {
    record("set_device_matching_all");
    std::lock_guard lock(state_->mutex);
    auto it = state_->managers.find(manager);
    if (it == state_->managers.end() || it->second.matching_all) return;
    it->second.matching_all = true;
    for (auto id : state_->order) state_->new_manager_ref(manager, state_->nodes[id]);
}

void SimHid::register_device_matching_callback(HidManagerRef manager, std::function<void(HidDeviceRef)> callback) {
    record("register_device_matching_callback");
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->managers.find(manager); it != state_->managers.end()) it->second.matching = std::move(callback);
}

void SimHid::register_device_removal_callback(HidManagerRef manager, std::function<void(HidDeviceRef)> callback) {
    record("register_device_removal_callback");
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->managers.find(manager); it != state_->managers.end()) it->second.removal = std::move(callback);
}

// Announces the nodes already present, in attach order; later ones are announced by attach. It
// takes effect once, so a second call doesn't repeat the callbacks.
void SimHid::activate_manager(HidManagerRef manager) {
    record("activate_manager");
    std::vector<HidDeviceRef> refs;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->managers.find(manager);
        if (it == state_->managers.end() || it->second.activated) return;
        it->second.activated = true;
        queue = it->second.queue;
        for (auto id : state_->order) {
            auto& n = state_->nodes[id];
            if (auto r = n.manager_refs.find(manager); r != n.manager_refs.end()) refs.push_back(r->second);
        }
    }
    for (auto ref : refs) post(queue, State::manager_call(state_, manager, ref, &Manager::matching));
}

void SimHid::set_manager_cancel_handler(HidManagerRef manager, std::function<void()> handler) {
    record("set_manager_cancel_handler");
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->managers.find(manager); it != state_->managers.end()) it->second.cancel_handler = std::move(handler);
}

// Work already queued finds the manager cancelled and does nothing. The cancel handler goes to the
// same queue, so on a serial queue it runs after that work. The manager itself stays until
// release_manager.
void SimHid::cancel_manager(HidManagerRef manager) {
    record("cancel_manager");
    std::function<void()> handler;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->managers.find(manager);
        if (it == state_->managers.end() || it->second.cancelled) return;
        it->second.cancelled = true;
        // Moved out, so what the handler captured is freed once it has run and no longer hangs on
        // the manager.
        handler = std::move(it->second.cancel_handler);
        queue = it->second.queue;
    }
    if (handler) post(queue, std::move(handler));
}

// Also erases the manager's current device handles, whatever their retain count. Clients must not
// use them after this.
void SimHid::release_manager(HidManagerRef manager) {
    record("release_manager");
    std::lock_guard lock(state_->mutex);
    state_->managers.erase(manager);
    for (auto& [id, n] : state_->nodes) {
        if (auto r = n.manager_refs.find(manager); r != n.manager_refs.end()) {
            // Must come before the next line, which destroys the entry that holds the ref.
            state_->devices.erase(r->second);
            n.manager_refs.erase(r);
        }
    }
}

// No value means the list couldn't be had, by a planned failure or by set_device_list_absent. A
// manager that matches nothing gets an empty list.
std::optional<std::vector<HidDeviceRef>> SimHid::copy_devices(HidManagerRef manager) {
    record("copy_devices");
    if (calls_.take_failure("copy_devices")) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->device_list_absent) return std::nullopt;
    std::vector<HidDeviceRef> out;
    for (auto id : state_->order) {
        auto& n = state_->nodes[id];
        if (auto r = n.manager_refs.find(manager); r != n.manager_refs.end()) out.push_back(r->second);
    }
    return out;
}

// ---------------------------------------------------------------- devices and registry

std::optional<PropertyValue> SimHid::get_property(HidDeviceRef device, std::string_view key) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    if (d == nullptr) return std::nullopt;
    // The node stays in the map after a detach, so properties can still be read in a removal
    // callback.
    auto* n = state_->node(d->node);
    if (n == nullptr) return std::nullopt;
    auto it = n->properties.find(key);
    if (it == n->properties.end()) return std::nullopt;
    return it->second;
}

ServiceRef SimHid::get_service(HidDeviceRef device) {
    record("get_service");
    if (calls_.take_failure("get_service")) return 0;
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    if (d == nullptr) return 0;
    auto* n = state_->node(d->node);
    if (n == nullptr || n->faults.no_service) return 0;
    return n->service;
}

// Gives the reported id, which differs from the node's own after a rematch with a new id. An
// unreadable id and an unknown service both give no value.
std::optional<std::uint64_t> SimHid::get_registry_entry_id(ServiceRef service) {
    record("get_registry_entry_id");
    if (calls_.take_failure("get_registry_entry_id")) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto* n = state_->node_of_service(service);
    if (n == nullptr || n->faults.entry_id_unreadable) return std::nullopt;
    return n->reported_id;
}

ServiceRef SimHid::get_matching_service(std::uint64_t registry_entry_id) {
    record("get_matching_service", fmt::format("{}", registry_entry_id));
    if (calls_.take_failure("get_matching_service")) return 0;
    std::lock_guard lock(state_->mutex);
    // Plain registry entries win over HID nodes if a test gave both the same id.
    if (auto e = state_->entries.find(registry_entry_id); e != state_->entries.end()) return e->second.service;
    auto* n = state_->node(registry_entry_id);
    // Unlike get_registry_entry_id, this doesn't find a detached node.
    if (n == nullptr || !n->attached) return 0;
    return n->service;
}

// Takes ids and service numbers from the same counters as nodes, so automatic ones don't clash.
// Adding an id again replaces the entry and gives it a new service.
std::uint64_t SimHid::add_registry_entry(RegistryEntrySpec spec) {
    std::lock_guard lock(state_->mutex);
    auto id = spec.registry_entry_id != 0 ? spec.registry_entry_id : state_->next_entry_id++;
    state_->entries[id] = State::Entry{state_->next_service++, std::move(spec.properties), spec.parent};
    return id;
}

std::optional<PropertyValue> SimHid::search_property(ServiceRef service, std::string_view plane, std::string_view key,
                                                     std::uint32_t options) {
    record("search_property", fmt::format("{} {} {}", plane, key, options));
    std::lock_guard lock(state_->mutex);
    // The entry of a service, then its parents by id while the options ask for them.
    const PropertyMap* properties = nullptr;
    std::uint64_t parent = 0;
    // Clears properties first, so a parent id that names nothing ends the walk below.
    auto visit_id = [&](std::uint64_t id) {
        properties = nullptr;
        if (auto e = state_->entries.find(id); e != state_->entries.end()) {
            properties = &e->second.properties;
            parent = e->second.parent;
        } else if (auto* n = state_->node(id)) {
            properties = &n->properties;
            parent = n->parent;
        }
    };
    if (auto* n = state_->node_of_service(service)) {
        properties = &n->properties;
        parent = n->parent;
    } else {
        for (auto& [id, e] : state_->entries) {
            if (e.service == service) {
                properties = &e.properties;
                parent = e.parent;
            }
        }
    }
    // Both flags are needed to climb; with just one of them, only the starting entry is searched.
    const bool walk = (options & (kIORegistryIterateRecursively | kIORegistryIterateParents)) ==
                      (kIORegistryIterateRecursively | kIORegistryIterateParents);
    // The limit ends the walk if parents form a loop. For a key held by entry 5, the parent of
    // node 7: depth 0 looks in 7 and misses, visit_id moves to 5, and depth 1 finds it. The
    // nearest entry wins.
    for (int depth = 0; properties != nullptr && depth < 64; ++depth) {
        if (auto it = properties->find(key); it != properties->end()) return it->second;
        if (!walk || parent == 0) break;
        visit_id(parent);
    }
    return std::nullopt;
}

// Only logged: services are plain numbers here, with no retain count to lower.
void SimHid::release_object(ServiceRef service) { record("release_object", fmt::format("{}", service)); }

// The handle starts with one retain, closed and inactive. A detached node still yields one, but
// open_device then refuses it. Services of plain registry entries give 0.
HidDeviceRef SimHid::create_device(ServiceRef service) {
    record("create_device");
    if (calls_.take_failure("create_device")) return 0;
    std::lock_guard lock(state_->mutex);
    auto* n = state_->node_of_service(service);
    if (n == nullptr || n->faults.create_fails) return 0;
    auto ref = state_->next_device;
    state_->next_device += 0x40;
    Device d;
    d.node = n->id;
    d.service = n->service;
    state_->devices[ref] = std::move(d);
    return ref;
}

void SimHid::retain_device(HidDeviceRef device) {
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) ++d->retain;
}

// Manager handles are ignored because they go with their manager. At zero the device is erased,
// and work still queued for it finds nothing.
void SimHid::release_device(HidDeviceRef device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    if (d == nullptr || d->manager != 0) return;
    if (--d->retain == 0) state_->devices.erase(device);
}

// A planned failure comes first, then an unknown handle (bad argument), then a node that is gone
// or was attached anew (error), then the node's own open fault. Only after these is the device
// marked open.
IOReturn SimHid::open_device(HidDeviceRef device, std::uint32_t options) {
    record("open_device", fmt::format("{}", options));
    if (auto code = calls_.take_failure("open_device")) return static_cast<IOReturn>(*code);
    std::function<void(std::uint64_t)> hook;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        auto* d = state_->device(device);
        if (d == nullptr) return kIOReturnBadArgument;
        auto* n = state_->node_of(*d);
        if (n == nullptr || !n->attached) return kIOReturnError;
        if (n->faults.open_result != kIOReturnSuccess) return n->faults.open_result;
        d->open = true;
        hook = state_->open_hook;
        id = n->id;
    }
    // Runs unlocked with the device already open, so a hook can act on the node between the open
    // and the caller's next step.
    if (hook) hook(id);
    return kIOReturnSuccess;
}

// Reports success even for an unknown or closed handle, so closing twice does no harm.
IOReturn SimHid::close_device(HidDeviceRef device, std::uint32_t options) {
    record("close_device", fmt::format("{}", options));
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->open = false;
    return kIOReturnSuccess;
}

void SimHid::set_device_dispatch_queue(HidDeviceRef device, std::shared_ptr<DispatchQueue> queue) {
    record("set_device_dispatch_queue", queue ? queue->label() : std::string("null"));
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->queue = std::move(queue);
}

// Only the view of the buffer is stored. Registering again replaces both buffer and callback, also
// for reports that are already queued.
void SimHid::register_input_report_callback(HidDeviceRef device, std::span<std::uint8_t> buffer,
                                            std::function<void(std::span<const std::uint8_t>)> callback) {
    record("register_input_report_callback", fmt::format("{}", buffer.size()));
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) {
        d->buffer = buffer;
        d->input = std::move(callback);
    }
}

void SimHid::register_device_removal_callback(HidDeviceRef device, std::function<void()> callback) {
    record("register_device_removal_callback");
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->removal = std::move(callback);
}

// Before this, input and removals are not queued for the device; what happened earlier is lost,
// not sent later.
void SimHid::activate_device(HidDeviceRef device) {
    record("activate_device");
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->activated = true;
}

void SimHid::set_device_cancel_handler(HidDeviceRef device, std::function<void()> handler) {
    record("set_device_cancel_handler");
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->cancel_handler = std::move(handler);
}

void SimHid::cancel_device(HidDeviceRef device) {
    record("cancel_device");
    std::function<void()> handler;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(state_->mutex);
        auto* d = state_->device(device);
        if (d == nullptr || d->cancelled) return;
        d->cancelled = true;
        // Moved out together with the cancelled check above, so the handler runs at most once.
        handler = std::move(d->cancel_handler);
        queue = d->queue;
    }
    // On the device's own serial queue the handler could never run while the caller waits for
    // it (a deadlock on the real platform): the stand-in flags it and runs the handler at once.
    auto serial = std::dynamic_pointer_cast<SimSerialQueue>(queue);
    if (serial && serial->on_queue()) {
        record("sim.fault", "cancel_device on the device's own queue");
        if (handler) runtime::run_guarded(handler);
        // The handler has already run, so it must not be posted as well.
        return;
    }
    if (handler) post(queue, std::move(handler));
}

// Logs the write, waits while the node is held, and only then picks the result. Handles from a
// manager and from create_device both work, and the device need not be open.
IOReturn SimHid::set_report(HidDeviceRef device, HidReportType type, std::uint8_t report_id,
                            std::span<const std::uint8_t> bytes) {
    record("set_report", fmt::format("type={} id=0x{:02x} len={}", static_cast<std::uint32_t>(type),
                                            report_id, bytes.size()));
    // Taken before the handle is checked, so a planned failure is used up even if the handle is
    // bad, and before any hold, so concurrent writes get theirs in the order they call.
    auto failure = calls_.take_failure("set_report");
    OutputReport report{type, report_id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                        std::string(runtime::current_thread_name())};
    std::shared_ptr<NodeModel> model;
    std::uint64_t id = 0;
    IOReturn result = kIOReturnSuccess;
    auto state = state_;  // a held writer keeps the state alive
    {
        std::unique_lock lock(state->mutex);
        auto* d = state->device(device);
        if (d == nullptr) return kIOReturnBadArgument;
        id = d->node;
        const ServiceRef service = d->service;
        // The node left the bus since the device was made: it fails as a closed device does,
        // even when the node is attached again.
        auto* n = state->node_of(*d);
        if (n == nullptr) return kIOReturnBadArgument;
        // Logged before the hold and the result, so tests can see blocked and failed writes too.
        n->writes.push(report);
        if (n->hold) {
            ++n->held;
            state->cv.notify_all();
            // Looks the node up by id on each wake-up, since it may have been detached or attached
            // anew. A changed service means the latter, and the hold of the old attach no longer
            // applies.
            state->cv.wait(lock, [&] {
                auto* m = state->node(id);
                return m == nullptr || m->service != service || !m->hold || !m->attached;
            });
            n = state->node(id);
            // A new attach has reset held to 0; lowering it for a writer of the old attach would
            // wrap the unsigned count.
            if (n == nullptr || n->service != service) return kIOReturnBadArgument;
            --n->held;
            state->cv.notify_all();
        }
        // Order of precedence: a detached node, a planned failure, a one-shot result, the standing
        // result. A write that fails for one of the first two leaves the one-shot results for
        // later writes.
        if (!n->attached) {
            result = kIOReturnBadArgument;
        } else if (failure) {
            result = static_cast<IOReturn>(*failure);
        } else if (!n->one_shot_results.empty()) {
            result = n->one_shot_results.front();
            n->one_shot_results.pop_front();
        } else {
            result = n->write_result;
        }
        // Copied here so the model stays alive for the unlocked call even if set_model replaces it
        // meanwhile.
        if (result == kIOReturnSuccess) model = n->model;
    }
    if (model) {
        // Runs without the lock, so the model can answer by injecting input reports. An empty
        // answer keeps the success.
        if (auto answer = model->on_output_report(*this, id, report)) result = *answer;
    }
    return result;
}

// ---------------------------------------------------------------- Input Monitoring

AccessStatus SimHid::check_input_monitoring_access() {
    record("check_input_monitoring_access");
    std::lock_guard lock(state_->mutex);
    return state_->access;
}

bool SimHid::request_input_monitoring_access() {
    record("request_input_monitoring_access");
    std::lock_guard lock(state_->mutex);
    // A refused request leaves the status as it was, so a status of Granted set earlier stays even
    // if the answer here is false.
    if (state_->request_result) state_->access = AccessStatus::Granted;
    return state_->request_result;
}

}  // namespace quilmet::platform::sim
