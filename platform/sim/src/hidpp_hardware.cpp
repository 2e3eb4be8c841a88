/*
 * Connects simulated nodes to a SimHid: output reports reach SimNode::write through an adapter,
 * input reports come back through the node's sink, and delayed ones are released by a single timer
 * thread. The mutex guards the node list, the specs and the set of unplugged ids, and is not held
 * during calls into SimHid or a node. Specs and nodes are kept across an unplug, so plug_in can
 * restore the same entry id with the same model.
 */
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

#include "quilmet/platform/sim/control_channel.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

class NodeAdapter final : public NodeModel {
  public:
    explicit NodeAdapter(std::shared_ptr<SimNode> node) : node_(std::move(node)) {}
    std::optional<IOReturn> on_output_report(SimHid&, std::uint64_t, const OutputReport& report) override {
        auto code = node_->write(report.bytes);
        if (code == kIOReturnSuccess) return std::nullopt;
        return code;
    }

  private:
    std::shared_ptr<SimNode> node_;
};

}  // namespace

// One thread with an io_context that waits for the delayed reports' due times on the clock.
// Timer state is touched on that thread only.
struct SimHardware::Timers {
    explicit Timers(std::shared_ptr<const runtime::Clock> c) : clock(std::move(c)) {
        // The context's I/O driver comes up now, while there are descriptors for it: a first
        // delayed report may come when the agent has none left.
        { asio::steady_timer driver(context); }
        thread = runtime::spawn_thread("quilmet-sim-hw", [this] { context.run(); });
    }

    // May be called from any thread, because the work is posted to the context. The node is held
    // weakly, so a pending wait does not keep it alive.
    void arm(runtime::Instant at, std::weak_ptr<SimNode> node) {
        asio::post(context, [this, at, node = std::move(node)] {
            // A request that was queued behind stop() must not start a new wait, or join() would
            // have to sit it out.
            if (stopping) return;
            auto signal = std::make_shared<asio::cancellation_signal>();
            signals.push_back(signal);
            clock->async_sleep_until(
                at,
                asio::bind_cancellation_slot(
                    signal->slot(), asio::bind_executor(context, [this, signal, node](std::error_code ec) {
                        // Runs on expiry and on cancellation alike, so finished signals do not
                        // pile up.
                        std::erase(signals, signal);
                        if (ec) return;
                        if (auto n = node.lock()) n->deliver_due();
                    })));
        });
    }

    void stop() {
        asio::post(context, [this] {
            stopping = true;
            // Iterates over a copy, since completion handlers erase from the original list.
            for (auto& s : std::vector(signals)) s->emit(asio::cancellation_type::all);
        });
        // Without the guard, run() returns once the cancelled waits have completed, and only then
        // can join() finish.
        work.reset();
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<const runtime::Clock> clock;
    asio::io_context context;
    // Keeps run() from returning while no wait is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    bool stopping = false;
    std::thread thread;
};

SimHardware::SimHardware(std::shared_ptr<SimHid> hid, std::shared_ptr<const runtime::Clock> clock)
    : hid_(std::move(hid)), clock_(std::move(clock)), timers_(std::make_shared<Timers>(clock_)) {}

SimHardware::~SimHardware() {
    control_.reset();
    std::vector<AttachedNode> nodes;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is free while nodes and SimHid are called below.
        nodes = nodes_;
    }
    for (auto& n : nodes) {
        if (!n.node) continue;
        // Cut the node off from the timers first, so it asks for no further waits once they are
        // stopped.
        n.node->set_scheduler(nullptr);
        hid_->set_model(n.registry_entry_id, nullptr);
    }
    timers_->stop();
}

std::uint64_t SimHardware::attach(std::shared_ptr<SimNode> node, NodeSpec spec) {
    auto kept = spec;
    auto id = hid_->attach(std::move(spec));
    // SimHid holds the node through its adapter, so a strong reference back from the node's
    // callbacks would form a cycle.
    std::weak_ptr<SimHid> weak_hid = hid_;
    node->set_sink([weak_hid, id](Bytes report) {
        if (auto hid = weak_hid.lock()) hid->inject_input(id, std::move(report));
    });
    node->set_disconnect_handler([weak_hid, id] {
        if (auto hid = weak_hid.lock()) hid->detach(id);
    });
    // The scheduler is stored in the node itself; a shared pointer here would make the node own
    // itself.
    std::weak_ptr<SimNode> weak_node = node;
    node->set_scheduler([timers = timers_, weak_node](runtime::Instant at) { timers->arm(at, weak_node); });
    hid_->set_model(id, std::make_shared<NodeAdapter>(node));
    std::lock_guard lock(mutex_);
    // The node is moved only now, after the adapter and callbacks have been made from it.
    nodes_.push_back(AttachedNode{id, std::move(node), nullptr});
    specs_[id] = std::move(kept);
    return id;
}

std::uint64_t SimHardware::attach_list_only(NodeSpec spec) {
    auto kept = spec;
    auto id = hid_->attach(std::move(spec));
    std::lock_guard lock(mutex_);
    nodes_.push_back(AttachedNode{id, nullptr, nullptr});
    specs_[id] = std::move(kept);
    return id;
}

std::uint64_t SimHardware::attach_light(std::shared_ptr<SimLitraLight> light, NodeSpec spec) {
    auto kept = spec;
    auto id = hid_->attach(std::move(spec));
    hid_->set_model(id, light);
    std::lock_guard lock(mutex_);
    nodes_.push_back(AttachedNode{id, nullptr, std::move(light)});
    specs_[id] = std::move(kept);
    return id;
}

std::shared_ptr<SimNode> SimHardware::node(std::uint64_t registry_entry_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_) {
        if (n.registry_entry_id == registry_entry_id) return n.node;
    }
    // Null also comes back for a known id that was attached as list-only or as a light.
    return nullptr;
}

std::vector<AttachedNode> SimHardware::nodes() const {
    std::lock_guard lock(mutex_);
    return nodes_;
}

void SimHardware::deliver_due() {
    // Works on a snapshot, so a node can send reports through its sink without the hardware lock
    // being held.
    for (auto& n : nodes()) {
        if (n.node) n.node->deliver_due();
    }
}

void SimHardware::keep_control_channel(std::unique_ptr<ControlChannel> channel) {
    control_ = std::move(channel);
}

std::optional<PropertyMap> SimHardware::properties(std::uint64_t registry_entry_id) const {
    std::lock_guard lock(mutex_);
    // Specs stay after an unplug, so the properties can still be read then.
    auto it = specs_.find(registry_entry_id);
    if (it == specs_.end()) return std::nullopt;
    return it->second.properties;
}

bool SimHardware::unplug(std::uint64_t registry_entry_id) {
    {
        std::lock_guard lock(mutex_);
        // Insertion fails if the id is already unplugged, so a repeated call returns false and
        // detaches nothing.
        if (!specs_.contains(registry_entry_id) || !unplugged_.insert(registry_entry_id).second) return false;
    }
    hid_->detach(registry_entry_id);
    return true;
}

bool SimHardware::plug_in(std::uint64_t registry_entry_id) {
    NodeSpec spec;
    AttachedNode attached;
    {
        std::lock_guard lock(mutex_);
        // Only an id that unplug() recorded can return. That also guarantees the specs_.at() below
        // finds an entry.
        if (unplugged_.erase(registry_entry_id) == 0) return false;
        spec = specs_.at(registry_entry_id);
        for (const auto& n : nodes_) {
            if (n.registry_entry_id == registry_entry_id) attached = n;
        }
    }
    // The stored spec was copied before SimHid returned its id. The sink and disconnect handler
    // captured that id, so it has to be the same again.
    spec.registry_entry_id = registry_entry_id;
    hid_->attach(std::move(spec));
    // A fresh attach forgets the model: the same one answers again.
    if (attached.node) hid_->set_model(registry_entry_id, std::make_shared<NodeAdapter>(attached.node));
    if (attached.light) hid_->set_model(registry_entry_id, attached.light);
    return true;
}

}  // namespace quilmet::platform::sim::hidpp
