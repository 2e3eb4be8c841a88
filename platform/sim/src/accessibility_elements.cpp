/*
 * Models accessibility elements as nodes and hands out counted references to them. Tests give
 * nodes attributes, errors and action results; a client gets a first reference from
 * create_application and further ones by copying attributes that hold nodes. A call on a reference
 * finds its entry in refs_ and from there the node, so two references can lead to one node, and a
 * released one is simply unknown. One mutex guards these tables. The newest simulator is also
 * reachable through a global pointer, which the plain window function needs.
 */
#include "quilmet/platform/sim/accessibility_elements.hpp"

#include <fmt/format.h>

#include <atomic>

namespace quilmet::platform::sim {

namespace {

// A bare function pointer carries no object, so fake_get_window finds its simulator here.
std::atomic<SimAxElements*> g_current{nullptr};

AXError fake_get_window(AXUIElementRef element, std::uint32_t* window) {
    auto* sim = SimAxElements::current();
    return sim == nullptr ? kAXErrorFailure : sim->window_of(element, window);
}

}  // namespace

SimAxElements::SimAxElements() { g_current.store(this); }

SimAxElements::~SimAxElements() {
    // Clears the pointer only if it still names this object: when A is built, then B, and A goes
    // first, B stays current. The local copy is needed because a failed exchange writes the value
    // it found into its first argument.
    auto* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

SimAxElements* SimAxElements::current() { return g_current.load(); }

AXUIElementGetWindowFn SimAxElements::get_window_function() { return &fake_get_window; }

SimAxNode SimAxElements::add_node() {
    std::lock_guard lock(mutex_);
    auto node = next_node_++;
    nodes_[node];
    return node;
}

void SimAxElements::set_application(std::int32_t pid, SimAxNode root) {
    std::lock_guard lock(mutex_);
    applications_[pid] = root;
}

void SimAxElements::set_attribute(SimAxNode node, const std::string& name, SimAxValue value) {
    std::lock_guard lock(mutex_);
    // Indexing creates the node if the number is new, here and in the setters below.
    nodes_[node].attributes.insert_or_assign(name, std::move(value));
}

void SimAxElements::set_attribute_error(SimAxNode node, const std::string& name, AXError error) {
    std::lock_guard lock(mutex_);
    // Errors sit in their own table and are looked up before values, so a value set later for the
    // same name does not lift the error.
    nodes_[node].errors.insert_or_assign(name, error);
}

void SimAxElements::set_action_result(SimAxNode node, const std::string& action, AXError result) {
    std::lock_guard lock(mutex_);
    nodes_[node].actions.insert_or_assign(action, result);
}

void SimAxElements::set_window_id(SimAxNode node, std::uint32_t window) {
    std::lock_guard lock(mutex_);
    nodes_[node].window = window;
}

std::vector<std::pair<SimAxNode, std::string>> SimAxElements::performed() const {
    std::lock_guard lock(mutex_);
    return performed_;
}

std::size_t SimAxElements::live_elements() const {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    // Sums the counts, not the entries: one reference held twice and another held once give 3.
    for (const auto& [ref, held] : refs_) live += held.count;
    return live;
}

SimAxNode SimAxElements::node_of(AXUIElementRef element) const {
    std::lock_guard lock(mutex_);
    auto it = refs_.find(element);
    return it == refs_.end() ? 0 : it->second.node;
}

AXUIElementRef SimAxElements::hand_out(SimAxNode node) {
    // The caller holds mutex_. The number is new even for a node already handed out, so equal
    // nodes do not mean equal references; node_of() is the way to compare them.
    auto ref = next_ref_++;
    refs_[ref] = Held{node};
    return ref;
}

// Called with mutex_ held, since hand_out changes refs_. Nodes inside lists are converted too: a
// list of two nodes yields two new references, and both count in live_elements() until released.
AxValue SimAxElements::convert(const SimAxValue& value) {
    if (const auto* n = std::get_if<SimAxValue::Node>(&value.value)) return AxValue{AxElement{hand_out(n->node)}};
    if (const auto* list = std::get_if<std::vector<SimAxValue>>(&value.value)) {
        std::vector<AxValue> out;
        out.reserve(list->size());
        for (const auto& v : *list) out.push_back(convert(v));
        return AxValue{std::move(out)};
    }
    return std::visit(
        [](const auto& v) -> AxValue {
            using V = std::decay_t<decltype(v)>;
            // std::visit compiles this lambda for every alternative, including the two that
            // returned above. The branch is there for the compiler and is not reached at run time.
            if constexpr (std::is_same_v<V, SimAxValue::Node> || std::is_same_v<V, std::vector<SimAxValue>>) {
                return AxValue{AxOther{}};
            } else {
                return AxValue{v};
            }
        },
        value.value);
}

AXError SimAxElements::window_of(AXUIElementRef element, std::uint32_t* window) {
    calls_.record("_AXUIElementGetWindow");
    std::lock_guard lock(mutex_);
    auto it = refs_.find(element);
    // An unknown reference fails before the output is written, so *window keeps what the caller
    // had in it.
    if (it == refs_.end()) return kAXErrorFailure;
    *window = nodes_[it->second.node].window;
    return kAXErrorSuccess;
}

AXUIElementRef SimAxElements::create_application(std::int32_t pid) {
    calls_.record("AXUIElementCreateApplication", std::to_string(pid));
    if (calls_.take_failure("AXUIElementCreateApplication")) return 0;
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    SimAxNode node = 0;
    if (it == applications_.end()) {
        // An application that exposes nothing still gets an element.
        node = next_node_++;
        nodes_[node];
        // Remembered for the pid, so a second call gives another reference to this same node
        // instead of a new one.
        applications_[pid] = node;
    } else {
        node = it->second;
    }
    return hand_out(node);
}

AxCopyResult SimAxElements::copy_attribute_value(AXUIElementRef element, std::string_view attribute) {
    calls_.record("AXUIElementCopyAttributeValue", std::string(attribute));
    std::lock_guard lock(mutex_);
    auto ref = refs_.find(element);
    if (ref == refs_.end()) return {kAXErrorFailure, std::nullopt};
    auto& node = nodes_[ref->second.node];
    // The order decides the answer: a set error wins over a value, and a name with neither gives
    // kAXErrorNoValue.
    if (auto e = node.errors.find(attribute); e != node.errors.end()) return {e->second, std::nullopt};
    auto a = node.attributes.find(attribute);
    if (a == node.attributes.end()) return {kAXErrorNoValue, std::nullopt};
    return {kAXErrorSuccess, convert(a->second)};
}

AXError SimAxElements::perform_action(AXUIElementRef element, std::string_view action) {
    calls_.record("AXUIElementPerformAction", std::string(action));
    std::lock_guard lock(mutex_);
    auto ref = refs_.find(element);
    if (ref == refs_.end()) return kAXErrorFailure;
    auto& node = nodes_[ref->second.node];
    // An action without a set result succeeds. Only successes enter performed_; a refused action
    // shows up in the call log alone.
    auto result = kAXErrorSuccess;
    if (auto r = node.actions.find(action); r != node.actions.end()) result = r->second;
    if (result == kAXErrorSuccess) performed_.emplace_back(ref->second.node, std::string(action));
    return result;
}

AXError SimAxElements::set_messaging_timeout(AXUIElementRef element, float seconds) {
    calls_.record("AXUIElementSetMessagingTimeout", fmt::format("{}", seconds));
    // A prepared failure is used up here even when the element is unknown, because it is taken
    // before the lookup.
    if (auto code = calls_.take_failure("AXUIElementSetMessagingTimeout")) return static_cast<AXError>(*code);
    std::lock_guard lock(mutex_);
    return refs_.contains(element) ? kAXErrorSuccess : kAXErrorFailure;
}

AXUIElementRef SimAxElements::retain(AXUIElementRef element) {
    calls_.record("CFRetain(AXUIElement)");
    std::lock_guard lock(mutex_);
    if (auto it = refs_.find(element); it != refs_.end()) ++it->second.count;
    return element;
}

void SimAxElements::release(AXUIElementRef element) {
    calls_.record("CFRelease(AXUIElement)");
    std::lock_guard lock(mutex_);
    auto it = refs_.find(element);
    // The last release drops the reference but not its node, which other references or attributes
    // may still name. An unknown reference is ignored.
    if (it != refs_.end() && --it->second.count == 0) refs_.erase(it);
}

}  // namespace quilmet::platform::sim
