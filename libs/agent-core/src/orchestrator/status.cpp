/*
 * Builds the first runtime status and publishes later changes to it. Each publisher compares the
 * new value with the current one inside send_if_modified, and only a difference is stored and
 * raises the generation. Repeated reports of the same state therefore leave both the snapshot and
 * the generation alone.
 */
#include "quilmet/agent-core/orchestrator/status.hpp"

#include <type_traits>
#include <variant>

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

// Compares and stores both flags in one step, so a change of both raises the generation once: from
// 1 to 2, not to 3.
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

namespace {

bool same_failure(const ipc::PairingFailure& a, const ipc::PairingFailure& b) {
    using Kind = ipc::PairingFailure::Kind;
    if (a.kind != b.kind) return false;
    // The message counts for Hid and Register, the code for ReceiverReported; for the other kinds
    // an equal kind is enough. A new kind that carries data needs its own case, or a change in
    // that data would not be published.
    switch (a.kind) {
        case Kind::Hid:
        case Kind::Register:
            return a.message == b.message;
        case Kind::ReceiverReported:
            return a.code == b.code;
        default:
            return true;
    }
}

}  // namespace

bool same_pairing_status(const std::optional<ipc::PairingStatus>& a,
                         const std::optional<ipc::PairingStatus>& b) {
    // With either side empty, they are the same only if both are.
    if (!a || !b) return !a && !b;
    // Has to come before the visit: std::get below throws if b holds another alternative than a.
    if (a->value.index() != b->value.index()) return false;
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            const auto& right = std::get<T>(b->value);
            if constexpr (std::is_same_v<T, ipc::PairingStatus::Failed>) {
                return same_failure(left.failure, right.failure);
            } else {
                return left == right;
            }
        },
        a->value);
}

void publish_pairing_status_if_changed(RuntimeStatusSender& status,
                                       std::optional<ipc::PairingStatus> pairing) {
    status.send_if_modified([&](RuntimeStatus& current) {
        if (same_pairing_status(current.snapshot.pairing, pairing)) return false;
        // Moved only after the comparison, which still needs the value.
        current.snapshot.pairing = std::move(pairing);
        ++current.generation;
        return true;
    });
}

}  // namespace quilmet::agent_core::orchestrator
