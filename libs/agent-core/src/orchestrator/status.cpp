#include "quilmet/agent-core/orchestrator/status.hpp"

namespace quilmet::agent_core::orchestrator {

RuntimeStatus initial_runtime_status(bool accessibility_granted, bool input_monitoring_granted) {
    RuntimeStatus status;
    status.snapshot.status.agent_version = std::string(AGENT_VERSION);
    status.snapshot.status.protocol_version = ipc::AGENT_PROTOCOL_VERSION;
    status.snapshot.status.accessibility_granted = accessibility_granted;
    status.snapshot.status.input_monitoring_granted = input_monitoring_granted;
    status.generation = 1;
    return status;
}

void publish_accessibility_status(RuntimeStatusSender& status, bool granted, bool hook_installed) {
    status.send_if_modified([&](RuntimeStatus& current) {
        auto& part = current.snapshot.status;
        if (part.accessibility_granted == granted && part.input_hook_installed == hook_installed) return false;
        part.accessibility_granted = granted;
        part.input_hook_installed = hook_installed;
        ++current.generation;
        return true;
    });
}

void publish_input_monitoring_status(RuntimeStatusSender& status, bool granted) {
    status.send_if_modified([&](RuntimeStatus& current) {
        if (current.snapshot.status.input_monitoring_granted == granted) return false;
        current.snapshot.status.input_monitoring_granted = granted;
        ++current.generation;
        return true;
    });
}

}  // namespace quilmet::agent_core::orchestrator
