/*
 * Runs receiver pairing for the agent. Start, pair and cancel requests become commands on a
 * channel, and the reports that come back drive one session state from Idle through Reserved,
 * Discovering and Pairing to Idle again, with the owner lock held for each change.
 * run_pairing_session_task applies the reports, publishes the status and queues the client events
 * that next_pairing hands out. Starting and unpairing both wait for the exclusive receiver claim
 * first. spawn_pairing_session builds the coordinator and starts that task.
 */
#include "quilmet/agent/pairing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "quilmet/agent-core/orchestrator/status.hpp"
#include "quilmet/device/pairing/error.hpp"
#include "quilmet/device/pairing/unpair.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/hash.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent::pairing {

namespace {

using ipc::PairingError;
using State = PairingOwnerState;

// Decimal bytes in brackets for log fields: an address that begins 0x0a, 0xff is written as [10,
// 255, and so on.
std::string address_text(const ipc::DeviceAddress& address) {
    return fmt::format("[{}]", fmt::join(address, ", "));
}

// Publishing nothing (the status cleared) and every other value go through one comparison.
void publish(StatusSender* status, std::optional<ipc::PairingStatus> pairing) {
    if (status) agent_core::orchestrator::publish_pairing_status_if_changed(*status, std::move(pairing));
}

ipc::PasskeyPrompt client_prompt(const device::PasskeyEntry& entry) {
    if (const auto* keyboard = std::get_if<device::PasskeyEntry::KeyboardPasskey>(&entry.value)) {
        return ipc::PasskeyPrompt{ipc::PasskeyPrompt::KeyboardPasskey{keyboard->digits}};
    }
    const auto& mouse = std::get<device::PasskeyEntry::MousePasskey>(entry.value);
    return ipc::PasskeyPrompt{ipc::PasskeyPrompt::MousePasskey{
        mouse.digits, std::vector<std::uint8_t>(mouse.clicks.begin(), mouse.clicks.end())}};
}

// Ends the session `id` if it is the one running.
void end_session(PairingSessionOwner& owner, PairingSessionId id) {
    // The id check keeps a late end for an older session from closing a newer one. Going to Idle
    // destroys the ActivePairing together with the receiver guard it holds.
    if (const auto* running = owner.state.running(); running && running->session_id == id)
        owner.state.value = State::Idle{};
}

// as_tuple turns a channel error into a value instead of an exception, so a closed channel comes
// back as nothing. The receiver is taken by reference and must outlive the await.
template <class T>
asio::awaitable<std::optional<T>> receive(runtime::Receiver<T>& receiver) {
    auto [ec, value] = co_await receiver.async_recv(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !value) co_return std::nullopt;
    co_return std::move(*value);
}

// The exclusive receiver access within 5 s; nothing when the time passed first (the claim is
// then withdrawn).
asio::awaitable<std::optional<device::ReceiverAccessGuard>> exclusive_access(
    const agent_core::hardware::HardwareContext& hw) {
    const runtime::Clock& clock = *hw.clock;
    auto wait =
        device::acquire_receiver_access_exclusive(hw.receiver_access, device::ReceiverClaimKind::Pairing);
    auto bounded = hidpp::with_deadline_write_first(clock, clock.now() + kReceiverWait, std::move(wait));
    co_return co_await std::move(bounded);
}

}  // namespace

// Hashes 14 bytes with FNV-1a: the 8 key bytes, lowest first, then the address from byte 8 on. A
// key of 0x0102 makes the input start with 02 01 and six zeros. The array leaves room for six
// address bytes.
std::size_t AddressHasher::operator()(const ipc::DeviceAddress& address) const {
    std::array<std::uint8_t, 14> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(key >> (8 * i));
    std::copy(address.begin(), address.end(), bytes.begin() + 8);
    return static_cast<std::size_t>(runtime::fnv1a_64(std::span<const std::uint8_t>(bytes)));
}

// Two 32-bit draws fill the upper and lower half of the key. A new key for a session makes its
// bucket placement differ from that of the last one.
AddressHasher fresh_address_hasher() {
    std::random_device device;
    return AddressHasher{(std::uint64_t{device()} << 32) | device()};
}

// Taking over the guard ties the exclusive receiver claim to the lifetime of the session.
ActivePairing::ActivePairing(PairingSessionId id, device::ReceiverAccessGuard guard)
    : devices(0, fresh_address_hasher()), session_id(id), receiver_guard(std::move(guard)) {}

// The pointer stays valid across the move from Discovering to Pairing, because the unique_ptr
// moves and the session does not; it dangles once the state goes to Idle. Reserved counts as not
// running, so pair requests are refused during the wait for the receiver.
ActivePairing* PairingOwnerState::running() const {
    if (const auto* d = std::get_if<Discovering>(&value)) return d->session.get();
    if (const auto* p = std::get_if<Pairing>(&value)) return p->session.get();
    return nullptr;
}

// A poisoned lock is logged and its guard handed out anyway, so one failed holder does not block
// pairing for good. The caller goes on with whatever state was left.
PairingOwnerCell::WriteGuard lock_pairing_owner(PairingOwnerCell& owner) {
    auto guard = owner.write();
    if (owner.is_poisoned()) {
        log::warn(kPairingTarget, "pairing session owner lock poisoned; recovering session state");
    }
    return guard;
}

// Undoes a reservation that did not become a session. A state that has moved on to Discovering, or
// is reserved under another id, is left alone.
void release_pairing_session_owner(PairingOwnerCell& owner, PairingSessionId id) {
    auto locked = lock_pairing_owner(owner);
    if (const auto* reserved = std::get_if<State::Reserved>(&locked->state.value);
        reserved && reserved->id == id) {
        locked->state.value = State::Idle{};
    }
}

// Covers the ways out of start_pairing before activation: a timeout, an exception, or the
// coroutine being destroyed while it waits. Without it the state would stay Reserved and later
// starts would get SessionActive. The release takes the owner lock, so that lock must not be held
// when the guard is destroyed.
PairingOwnerGuard::~PairingOwnerGuard() {
    if (armed_ && owner_) release_pairing_session_owner(*owner_, id_);
}

ipc::PairingEvent to_client_event(const device::PairingEvent& event) {
    using E = device::PairingEvent;
    using C = ipc::PairingEvent;
    return std::visit(
        [](const auto& e) -> C {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::Started>) {
                return C{C::Started{}};
            } else if constexpr (std::is_same_v<T, E::DeviceFound>) {
                // The client gets address and name; kind and auth stay in the session's device
                // map, where a later pair request reads them.
                return C{C::Discovered{ipc::DiscoveredDevice{e.device.address, e.device.name}}};
            } else if constexpr (std::is_same_v<T, E::PasskeyRequested>) {
                return C{C::Passkey{client_prompt(e.entry)}};
            } else if constexpr (std::is_same_v<T, E::Paired>) {
                return C{C::Paired{e.slot}};
            } else {
                return C{C::PairingFailed{device::pairing_session_error_to_rpc_error(e.error)}};
            }
        },
        event.value);
}

void log_pairing_already_active() {
    log::warn(kPairingTarget, "pairing start requested while a session is already active");
}

void log_device_unpaired(const core::hid::DeviceRoute& route) {
    log::info(kPairingTarget, "device unpaired", {log::Field("route", core::hid::fmt_device_route(route))});
}

// Works in three steps: reserve the state under the lock, wait for the receiver without the lock,
// then lock again and activate. Leaving the lock free during the wait lets other requests run, and
// the reservation makes a second start fail at once instead of queueing. The coordinator is taken
// by value so that it lives across the suspension.
asio::awaitable<PairingResult> start_pairing(std::shared_ptr<PairingCoordinator> coordinator,
                                             std::optional<std::string> receiver) {
    if (!runtime::device_io_resumed_now(coordinator->hardware.device_io))
        co_return err(PairingError::Unavailable);
    PairingSessionId id;
    bool admitted = false;
    {
        auto locked = lock_pairing_owner(*coordinator->owner);
        if (locked->state.is_idle()) {
            // The counter moves under the lock, so two starts do not share an id: with
            // next_session_id at 4, this start gets 4 and the next one 5.
            id = PairingSessionId{locked->next_session_id++};
            locked->state.value = State::Reserved{id};
            admitted = true;
        }
    }
    if (!admitted) {
        log_pairing_already_active();
        co_return err(PairingError::SessionActive);
    }
    PairingOwnerGuard admission(coordinator->owner, id);
    auto access = co_await exclusive_access(coordinator->hardware);
    if (!access) {
        log::warn(kPairingTarget, "timed out waiting for receiver capture to stop; pairing not started");
        co_return err(PairingError::Unavailable);
    }
    PairingResult started = ok;
    {
        auto locked = lock_pairing_owner(*coordinator->owner);
        started = start_pairing_session(*coordinator, *locked, std::move(*access), std::move(receiver), id);
    }
    // The state is settled by now: the session runs, a failed send has put it back to Idle, or the
    // reservation had already gone. The guard has nothing left to release.
    admission.disarm();
    co_return started;
}

PairingResult start_pairing_session(const PairingCoordinator& coordinator, PairingSessionOwner& owner,
                                    device::ReceiverAccessGuard access, std::optional<std::string> receiver,
                                    PairingSessionId id) {
    // The lock was free during the wait, so the reservation is checked again;
    // run_pairing_session_task, for one, sets Idle when it ends. On a mismatch the state stays
    // untouched and the receiver claim is given back here.
    const auto* reserved = std::get_if<State::Reserved>(&owner.state.value);
    if (!reserved || reserved->id != id) {
        access.release();
        log::warn(kPairingTarget, "pairing admission changed before activation",
                  {log::Field("session", agent_core::watchers::fmt_pairing_session_id(id))});
        return err(PairingError::WatcherUnavailable);
    }
    // The session must be in place before the caller drops the owner lock, since a report that
    // matches no running session is discarded.
    owner.state.value = State::Discovering{std::make_unique<ActivePairing>(id, std::move(access))};
    publish(coordinator.status.get(), ipc::PairingStatus{ipc::PairingStatus::Started{}});
    bool sent = false;
    if (coordinator.commands) {
        auto commands = *coordinator.commands;
        sent =
            static_cast<bool>(commands.send(PairingCommand{PairingCommand::Start{std::move(receiver), id}}));
    }
    if (!sent) {
        // Takes back both effects made above, the session with its receiver claim and the Started
        // status, so that a new start can be admitted.
        end_session(owner, id);
        publish(coordinator.status.get(), std::nullopt);
        log::warn(kPairingTarget, "could not start pairing session; pairing watcher is unavailable",
                  {log::Field("error", "sending on a closed channel")});
        return err(PairingError::WatcherUnavailable);
    }
    return ok;
}

// Expects the owner lock to be held. The target is built from the session's own map, so an address
// that was not reported in this session is refused. State and status change after the send has
// worked, which leaves discovery as it was when the send fails.
PairingResult handle_pair_device_request(const PairingCoordinator& coordinator, PairingSessionOwner& owner,
                                         const ipc::DeviceAddress& address) {
    auto* session = owner.state.running();
    if (!session) {
        log::warn(kPairingTarget, "pair requested without an active session",
                  {log::Field("address", address_text(address))});
        return err(PairingError::NoActiveSession);
    }
    const auto found = session->devices.find(address);
    if (found == session->devices.end()) {
        log::warn(kPairingTarget, "pair requested for an unknown device",
                  {log::Field("address", address_text(address))});
        return err(PairingError::UnknownDevice);
    }
    const device::DiscoveredDevice& d = found->second;
    agent_core::watchers::PairingTarget target{d.name, d.address, static_cast<std::uint8_t>(d.kind), d.auth};
    if (!coordinator.commands) return err(PairingError::WatcherUnavailable);
    auto commands = *coordinator.commands;
    if (!commands.send(PairingCommand{PairingCommand::Pair{std::move(target), session->session_id}})) {
        return err(PairingError::WatcherUnavailable);
    }
    // The new Pairing value takes the unique_ptr before the assignment destroys Discovering, so
    // the session and its device map live on. A repeated request finds the state already in
    // Pairing and skips this step.
    if (auto* discovering = std::get_if<State::Discovering>(&owner.state.value)) {
        owner.state.value = State::Pairing{std::move(discovering->session)};
    }
    publish(coordinator.status.get(), ipc::PairingStatus{ipc::PairingStatus::PairRequested{}});
    return ok;
}

// Sends the cancel command and leaves a running session as it is. The session ends when its final
// report reaches update_pairing_session_state, and a new start before that gets SessionActive.
PairingResult cancel_pairing_session(const PairingCoordinator& coordinator, PairingSessionOwner& owner) {
    const auto* session = owner.state.running();
    if (!session) {
        // A start still waiting for the receiver goes on: the cancel only clears the status.
        publish(coordinator.status.get(), std::nullopt);
        return ok;
    }
    if (!coordinator.commands) return err(PairingError::WatcherUnavailable);
    auto commands = *coordinator.commands;
    if (!commands.send(PairingCommand{PairingCommand::Cancel{session->session_id}})) {
        return err(PairingError::WatcherUnavailable);
    }
    return ok;
}

PairingResult pair_device(const PairingCoordinator& coordinator, const ipc::DeviceAddress& address) {
    auto locked = lock_pairing_owner(*coordinator.owner);
    return handle_pair_device_request(coordinator, *locked, address);
}

PairingResult cancel_pairing(const PairingCoordinator& coordinator) {
    auto locked = lock_pairing_owner(*coordinator.owner);
    return cancel_pairing_session(coordinator, *locked);
}

// Waits for one client event. Nothing can mean no queue, a cancelled wait for the turn, a passed
// deadline or a closed channel, and the caller cannot tell them apart.
asio::awaitable<std::optional<ipc::PairingEvent>> next_pairing(
    std::shared_ptr<PairingCoordinator> coordinator) {
    if (!coordinator->events) co_return std::nullopt;
    auto queue = coordinator->events;
    // Callers take turns on the one receiver. The deadline is computed after the turn is won, so a
    // queued caller can wait longer than kNextPairingWait in total.
    auto turn = co_await queue->lock.lock_unless_cancelled();
    if (!turn) co_return std::nullopt;
    const runtime::Clock& clock = *coordinator->hardware.clock;
    auto bounded =
        hidpp::with_deadline_write_first(clock, clock.now() + kNextPairingWait, receive(queue->receiver));
    auto event = co_await std::move(bounded);
    // Two optionals are nested: the outer one is empty on a timeout, the inner one on a closed
    // channel.
    if (!event) co_return std::nullopt;
    co_return std::move(*event);
}

// Does not look at the session state. What keeps it apart from a running pairing is the exclusive
// receiver claim, which the session holds until it ends.
asio::awaitable<Result<void, ipc::PairingFailure>> unpair_device(
    std::shared_ptr<PairingCoordinator> coordinator, core::hid::DeviceRoute route) {
    using Failure = ipc::PairingFailure;
    if (!runtime::device_io_resumed_now(coordinator->hardware.device_io)) {
        co_return err(Failure::of(Failure::Kind::ReceiverWaitTimedOut));
    }
    auto access = co_await exclusive_access(coordinator->hardware);
    if (!access) {
        log::warn(kPairingTarget, "timed out waiting for the receiver; device not unpaired",
                  {log::Field("route", core::hid::fmt_device_route(route))});
        co_return err(Failure::of(Failure::Kind::ReceiverWaitTimedOut));
    }
    // Remains the result when there is no backend to ask.
    Result<void, device::PairingSessionError> unpaired = err(device::PairingSessionError::ReceiverNotFound{});
    if (coordinator->backend) {
        auto unpair = device::unpair_receiver_device(coordinator->backend, route, coordinator->lock_place);
        unpaired = co_await std::move(unpair);
    }
    // Given back before the outcome is examined, so both outcomes free the receiver, and the
    // rescan is requested after that.
    access->release();
    if (!unpaired) {
        log::warn(kPairingTarget, "unpair failed",
                  {log::Field("route", core::hid::fmt_device_route(route)),
                   log::Field("error", device::display_text(unpaired.error()))});
        co_return err(device::pairing_session_error_to_rpc_error(std::move(unpaired).error()));
    }
    log_device_unpaired(route);
    agent_core::hardware::request_receiver_rescan(coordinator->hardware);
    co_return ok;
}

// Applies one report and returns the event to forward, or nothing when the report is dropped.
// Expects the owner lock to be held. Started and DeviceFound count during Discovering alone, while
// a passkey, a success or a failure is taken in both running states. A report left over from an
// earlier session fails the id check.
std::optional<ipc::PairingEvent> update_pairing_session_state(PairingSessionOwner& owner,
                                                              StatusSender& status,
                                                              const PairingReport& report) {
    using E = device::PairingEvent;
    auto* session = owner.state.running();
    if (!session || session->session_id != report.session) return std::nullopt;
    const bool discovering = std::holds_alternative<State::Discovering>(owner.state.value);
    const auto& event = report.event.value;

    if (std::holds_alternative<E::Started>(event)) {
        if (!discovering) return std::nullopt;
        agent_core::orchestrator::publish_pairing_status_if_changed(
            status, ipc::PairingStatus{ipc::PairingStatus::Started{}});
        return to_client_event(report.event);
    }
    if (const auto* found = std::get_if<E::DeviceFound>(&event)) {
        if (!discovering) return std::nullopt;
        // A device seen again replaces its record, so a pair request uses the newest data. The
        // published list keeps its first entry for that address, though the event still goes to
        // the client.
        session->devices.insert_or_assign(found->device.address, found->device);
        // The owner lock serialises the session's updates, so the list read here is current.
        std::vector<ipc::DiscoveredDevice> list;
        bool listed_already = false;
        {
            // The borrow ends with this block, before the publish below writes to the same status.
            // A status other than Discovered, such as Started, gives an empty list, so the first
            // device opens a new one.
            auto published = status.borrow();
            if (published->snapshot.pairing) {
                if (auto* listed =
                        std::get_if<ipc::PairingStatus::Discovered>(&published->snapshot.pairing->value))
                    list = listed->devices;
            }
        }
        for (const auto& entry : list) {
            if (entry.address == found->device.address) listed_already = true;
        }
        if (!listed_already) {
            list.push_back(ipc::DiscoveredDevice{found->device.address, found->device.name});
            agent_core::orchestrator::publish_pairing_status_if_changed(
                status, ipc::PairingStatus{ipc::PairingStatus::Discovered{std::move(list)}});
        }
        return to_client_event(report.event);
    }
    if (const auto* passkey = std::get_if<E::PasskeyRequested>(&event)) {
        // Moving to Pairing here, if a pair request has not done so already, makes later Started
        // and DeviceFound reports be dropped.
        if (auto* d = std::get_if<State::Discovering>(&owner.state.value)) {
            owner.state.value = State::Pairing{std::move(d->session)};
        }
        agent_core::orchestrator::publish_pairing_status_if_changed(
            status, ipc::PairingStatus{ipc::PairingStatus::Passkey{client_prompt(passkey->entry)}});
        return to_client_event(report.event);
    }
    if (const auto* paired = std::get_if<E::Paired>(&event)) {
        agent_core::orchestrator::publish_pairing_status_if_changed(
            status, ipc::PairingStatus{ipc::PairingStatus::Paired{paired->slot}});
        // Destroys the session, so the pointer taken at the top must not be used from here on.
        end_session(owner, report.session);
        return to_client_event(report.event);
    }
    const auto& failed = std::get<E::PairingFailed>(event);
    auto failure = device::pairing_session_error_to_rpc_error(failed.error);
    // A cancelled session clears the status instead of showing a failure. The client still gets a
    // PairingFailed event, with the Cancelled kind.
    if (failure.kind == ipc::PairingFailure::Kind::Cancelled) {
        agent_core::orchestrator::publish_pairing_status_if_changed(status, std::nullopt);
    } else {
        agent_core::orchestrator::publish_pairing_status_if_changed(
            status, ipc::PairingStatus{ipc::PairingStatus::Failed{failure}});
    }
    end_session(owner, report.session);
    return ipc::PairingEvent{ipc::PairingEvent::PairingFailed{std::move(failure)}};
}

// Runs until the report channel closes or the client queue can no longer be sent to. The
// parameters are held by value because the coroutine outlives the function that spawns it.
asio::awaitable<void> run_pairing_session_task(runtime::Receiver<PairingReport> reports,
                                               runtime::UnboundedSender<ipc::PairingEvent> client,
                                               std::shared_ptr<PairingOwnerCell> owner,
                                               std::shared_ptr<StatusSender> status) {
    // Stands in when there is no status sender, so the update code needs no null check.
    StatusSender unpublished{agent_core::orchestrator::RuntimeStatus{}};
    StatusSender& published = status ? *status : unpublished;
    for (;;) {
        auto report = co_await receive(reports);
        if (!report) break;
        std::optional<ipc::PairingEvent> forward;
        {
            auto locked = lock_pairing_owner(*owner);
            forward = update_pairing_session_state(*locked, published, *report);
        }
        if (forward && !client.send(std::move(*forward))) break;
    }
    bool was_busy = false;
    {
        auto locked = lock_pairing_owner(*owner);
        // After the loop no report can finish a session or reservation, so it is dropped here;
        // otherwise later starts would get SessionActive. Clearing the status just when something
        // was dropped leaves a final Paired or Failed status visible.
        was_busy = !locked->state.is_idle();
        locked->state.value = State::Idle{};
    }
    if (was_busy) agent_core::orchestrator::publish_pairing_status_if_changed(published, std::nullopt);
}

void spawn_pairing_session(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                           const startup::StartupPorts&) {
    auto coordinator = std::make_shared<PairingCoordinator>();
    coordinator->hardware = runtime.handles;
    // The backend of the hardware handles wins, and the runtime's own is the fallback.
    coordinator->backend = runtime.handles.hid_backend ? runtime.handles.hid_backend : runtime.backend;
    coordinator->commands = runtime.pairing_commands;
    coordinator->status = runtime.status;
    auto [client_tx, client_rx] = runtime::unbounded_channel<ipc::PairingEvent>();
    coordinator->events = std::make_shared<ClientEventQueue>(std::move(client_rx));
    // The receiver serves one task, so it is moved out and its slot emptied. Without reports the
    // client sender is dropped when this function returns, and next_pairing then finds a closed
    // channel.
    if (runtime.pairing_reports) {
        auto reports = std::move(*runtime.pairing_reports);
        runtime.pairing_reports.reset();
        (void)runtime::spawn_task(
            executor, run_pairing_session_task(std::move(reports), std::move(client_tx), coordinator->owner,
                                               coordinator->status));
    }
    runtime.pairing = std::move(coordinator);
}

}  // namespace quilmet::agent::pairing
