#pragma once
// The stand-in Accessibility elements: a tree of nodes that tests build, each with typed attribute
// values (or an error per attribute), action results and a window id; applications by pid. Every
// element reference handed out is counted until released, so a test can see that nothing leaks.
// The private `_AXUIElementGetWindow` is a plain function answering for the stand-in made last;
// export it into the private-calls stand-in with get_window_function().
// Failures by call name: "AXUIElementCreateApplication" (no element), "AXUIElementSetMessagingTimeout"
// (the code as error).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/platform/accessibility_elements.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

using SimAxNode = std::uint32_t;

// An attribute value as a test writes it: element values name nodes.
struct SimAxValue {
    struct Node {
        SimAxNode node;
    };
    std::variant<Node, std::string, std::int64_t, bool, std::vector<SimAxValue>, AxOther> value;
};

class SimAxElements final : public AxElements {
public:
    SimAxElements();
    ~SimAxElements() override;
    SimAxElements(const SimAxElements&) = delete;
    SimAxElements& operator=(const SimAxElements&) = delete;

    // --- test controls
    SimAxNode add_node();
    void set_application(std::int32_t pid, SimAxNode root);
    void set_attribute(SimAxNode node, const std::string& name, SimAxValue value);
    void set_attribute_error(SimAxNode node, const std::string& name, AXError error);
    // The result of an action on the node (success by default).
    void set_action_result(SimAxNode node, const std::string& action, AXError result);
    void set_window_id(SimAxNode node, std::uint32_t window);

    // --- observation
    // Successful actions, in order: (node, action).
    std::vector<std::pair<SimAxNode, std::string>> performed() const;
    // Element references handed out (or retained) and not yet released.
    std::size_t live_elements() const;
    // The node behind a live reference (0 when none).
    SimAxNode node_of(AXUIElementRef element) const;
    CallLog& calls() { return calls_; }

    static AXUIElementGetWindowFn get_window_function();
    static SimAxElements* current();
    AXError window_of(AXUIElementRef element, std::uint32_t* window);

    // --- AxElements
    AXUIElementRef create_application(std::int32_t pid) override;
    AxCopyResult copy_attribute_value(AXUIElementRef element, std::string_view attribute) override;
    AXError perform_action(AXUIElementRef element, std::string_view action) override;
    AXError set_messaging_timeout(AXUIElementRef element, float seconds) override;
    AXUIElementRef retain(AXUIElementRef element) override;
    void release(AXUIElementRef element) override;

private:
    struct NodeData {
        std::map<std::string, SimAxValue, std::less<>> attributes;
        std::map<std::string, AXError, std::less<>> errors;
        std::map<std::string, AXError, std::less<>> actions;
        std::uint32_t window = 0;
    };
    AXUIElementRef hand_out(SimAxNode node);
    AxValue convert(const SimAxValue& value);

    mutable std::mutex mutex_;
    std::map<SimAxNode, NodeData> nodes_;
    SimAxNode next_node_ = 1;
    std::map<std::int32_t, SimAxNode> applications_;
    struct Held {
        SimAxNode node = 0;
        std::size_t count = 1;
    };
    std::map<AXUIElementRef, Held> refs_;
    AXUIElementRef next_ref_ = 0xA000;
    std::vector<std::pair<SimAxNode, std::string>> performed_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
