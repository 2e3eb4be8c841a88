#pragma once
// Client pairing sessions: the admission of one session at a time, the exclusive receiver access
// it holds while it runs, the start, pair and cancel requests handed to the pairing watcher, the
// folding of the watcher's reports into the session state, the published pairing status and the
// queue that `next_pairing` reads; and the unpairing of one device. Log target
// quilmet_agent::pairing.
//
// A reservation is keyed by the session id it will run under (no separate ticket): the id is
// drawn at admission, and a start whose reservation changed meanwhile is refused.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/agent-core/watchers/pairing.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/pairing/records.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/ipc/records.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/fifo_lock.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::agent::pairing {

inline constexpr std::string_view kPairingTarget = "quilmet_agent::pairing";
inline constexpr std::chrono::seconds kReceiverWait{5};
inline constexpr std::chrono::seconds kNextPairingWait{20};

using agent_core::watchers::PairingCommand;
using agent_core::watchers::PairingReport;
using agent_core::watchers::PairingSessionId;
using StatusSender = agent_core::orchestrator::RuntimeStatusSender;

// Hashes device addresses with a key drawn for each session.
struct AddressHasher {
    std::uint64_t key = 0;
    std::size_t operator()(const ipc::DeviceAddress& address) const;
};
AddressHasher fresh_address_hasher();

struct ActivePairing {
    ActivePairing(PairingSessionId id, device::ReceiverAccessGuard guard);

    std::unordered_map<ipc::DeviceAddress, device::DiscoveredDevice, AddressHasher> devices;
    PairingSessionId session_id;
    // Ordinary device traffic waits while this is held; it goes with the session.
    device::ReceiverAccessGuard receiver_guard;
};

struct PairingOwnerState {
    // A session runs and may still discover devices.
    struct Discovering {
        std::unique_ptr<ActivePairing> session;
    };
    // A device was chosen or asked for its passkey; discoveries are no longer taken.
    struct Pairing {
        std::unique_ptr<ActivePairing> session;
    };
    struct Idle {};
    // An admitted start waits for the receiver.
    struct Reserved {
        PairingSessionId id;
    };
    std::variant<Discovering, Pairing, Idle, Reserved> value = Idle{};

    // The running session in Discovering or Pairing; null otherwise.
    ActivePairing* running() const;
    bool is_idle() const { return std::holds_alternative<Idle>(value); }
};

struct PairingSessionOwner {
    std::uint64_t next_session_id = 1;
    PairingOwnerState state;
};

using PairingOwnerCell = runtime::RwCell<PairingSessionOwner>;

// The owner's write guard; a poisoned cell is warned about and used as it is.
PairingOwnerCell::WriteGuard lock_pairing_owner(PairingOwnerCell& owner);

// Held by an admitted start until it hands over: dropped before that, it puts the owner back to
// Idle if (and only if) it is still Reserved with this id.
class PairingOwnerGuard {
  public:
    PairingOwnerGuard(std::shared_ptr<PairingOwnerCell> owner, PairingSessionId id)
        : owner_(std::move(owner)), id_(id) {}
    PairingOwnerGuard(const PairingOwnerGuard&) = delete;
    PairingOwnerGuard& operator=(const PairingOwnerGuard&) = delete;
    ~PairingOwnerGuard();

    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<PairingOwnerCell> owner_;
    PairingSessionId id_;
    bool armed_ = true;
};
void release_pairing_session_owner(PairingOwnerCell& owner, PairingSessionId id);

// What `next_pairing` reads, one caller at a time in arrival order.
struct ClientEventQueue {
    explicit ClientEventQueue(runtime::Receiver<ipc::PairingEvent> rx) : receiver(std::move(rx)) {}
    runtime::FifoLock lock;
    runtime::Receiver<ipc::PairingEvent> receiver;
};

struct PairingCoordinator {
    // The receiver access, the device I/O gate, the clock of the waits, and the rescan after an
    // unpair.
    agent_core::hardware::HardwareContext hardware;
    // The backend the unpair step locates receivers through, and where its host lock lives.
    std::shared_ptr<hid::HidBackend> backend;
    device::HostLockPlace lock_place;
    std::shared_ptr<PairingOwnerCell> owner = std::make_shared<PairingOwnerCell>();
    std::optional<runtime::UnboundedSender<PairingCommand>> commands;
    std::shared_ptr<ClientEventQueue> events;
    std::shared_ptr<StatusSender> status;
};

// The session's event as the client reads it; a failure becomes its PairingFailure.
ipc::PairingEvent to_client_event(const device::PairingEvent& event);

void log_pairing_already_active();
void log_device_unpaired(const core::hid::DeviceRoute& route);

using PairingResult = Result<void, ipc::PairingError>;

asio::awaitable<PairingResult> start_pairing(std::shared_ptr<PairingCoordinator> coordinator,
                                             std::optional<std::string> receiver);
// Under the owner's lock, with the exclusive access in hand: the session starts when the owner is
// still Reserved with `id`.
PairingResult start_pairing_session(const PairingCoordinator& coordinator, PairingSessionOwner& owner,
                                    device::ReceiverAccessGuard access, std::optional<std::string> receiver,
                                    PairingSessionId id);
PairingResult handle_pair_device_request(const PairingCoordinator& coordinator, PairingSessionOwner& owner,
                                         const ipc::DeviceAddress& address);
PairingResult cancel_pairing_session(const PairingCoordinator& coordinator, PairingSessionOwner& owner);
// Locks the owner around the two above.
PairingResult pair_device(const PairingCoordinator& coordinator, const ipc::DeviceAddress& address);
PairingResult cancel_pairing(const PairingCoordinator& coordinator);
// The next event within 20 s of getting the queue; nothing when none came or the queue closed.
asio::awaitable<std::optional<ipc::PairingEvent>> next_pairing(
    std::shared_ptr<PairingCoordinator> coordinator);
asio::awaitable<Result<void, ipc::PairingFailure>> unpair_device(
    std::shared_ptr<PairingCoordinator> coordinator, core::hid::DeviceRoute route);

// With the owner locked: the event to forward to the client, or nothing.
std::optional<ipc::PairingEvent> update_pairing_session_state(PairingSessionOwner& owner,
                                                              StatusSender& status,
                                                              const PairingReport& report);

// Folds the watcher's reports until its queue closes, then puts the owner back to Idle.
asio::awaitable<void> run_pairing_session_task(runtime::Receiver<PairingReport> reports,
                                               runtime::UnboundedSender<ipc::PairingEvent> client,
                                               std::shared_ptr<PairingOwnerCell> owner,
                                               std::shared_ptr<StatusSender> status);

// The start-up seam: the coordinator (kept in the runtime for the server) and its session task,
// detached, on the watcher's reports.
void spawn_pairing_session(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                           const startup::StartupPorts& ports);

}  // namespace quilmet::agent::pairing
