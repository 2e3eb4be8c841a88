/*
 * Gives each agent call and its reply a plain struct, gathers them in AgentRequest and
 * AgentResponse, and declares the functions that turn them into frame payloads and back. A request
 * travels inside a RequestEnvelope through encode_agent_client_message and
 * decode_request_envelope; its reply returns in a ResponseEnvelope through the matching pair. Both
 * variants must list the methods in the same order, because the index is all that names a method
 * in the bytes. The helper macros are undefined again once used, so that they do not leak into
 * including files.
 */
#pragma once
// The 31 methods of the agent: one request and one response alternative per method, in method
// order, so the variant index is the method's number on the wire. Each alternative lists its
// fields through `fields()` in wire order, and one generic codec writes and reads them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "quilmet/core/error.hpp"
#include "quilmet/ipc/codec.hpp"
#include "quilmet/ipc/envelope.hpp"
#include "quilmet/ipc/frame.hpp"
#include "quilmet/ipc/io_error.hpp"
#include "quilmet/ipc/protocol.hpp"
#include "quilmet/ipc/records.hpp"

// The fields of one alternative, in wire order.
#define QUILMET_IPC_FIELDS(...)       \
    auto fields() {                   \
        return std::tie(__VA_ARGS__); \
    }                                 \
    auto fields() const {             \
        return std::tie(__VA_ARGS__); \
    }
// Gives field-less structs the same `fields()` call as the others, so the generic codec needs no
// special case; the empty tuple contributes no field bytes.
#define QUILMET_IPC_NO_FIELDS      \
    static std::tuple<> fields() { \
        return {};                 \
    }

namespace quilmet::ipc {

namespace request {

// Used in both the request and response namespaces, which is why it stays defined until after the
// second one while the other shape macros are dropped earlier.
#define QUILMET_IPC_UNIT(Name)                                      \
    struct Name {                                                   \
        QUILMET_IPC_NO_FIELDS                                       \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// The defaulted comparison works member by member, so two requests are equal exactly when their
// routes are.
#define QUILMET_IPC_ROUTE_ONLY(Name)                                \
    struct Name {                                                   \
        DeviceRoute route;                                          \
        QUILMET_IPC_FIELDS(route)                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// Fixes only the width of the number and its place on the wire; what it stands for depends on the
// method.
#define QUILMET_IPC_NUMBER_ONLY(Name)                               \
    struct Name {                                                   \
        std::uint64_t number = 0;                                   \
        QUILMET_IPC_FIELDS(number)                                  \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// The number goes first on the wire, then the slot. Swapping them in the field list would change
// the format even if the members stayed in place.
#define QUILMET_IPC_NUMBER_SLOT(Name)                               \
    struct Name {                                                   \
        std::uint64_t number = 0;                                   \
        RingSlot slot = RingSlot::Top;                              \
        QUILMET_IPC_FIELDS(number, slot)                            \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// The flag starts as false, so a request built from a route alone asks for off.
#define QUILMET_IPC_ROUTE_BOOL(Name)                                \
    struct Name {                                                   \
        DeviceRoute route;                                          \
        bool on = false;                                            \
        QUILMET_IPC_FIELDS(route, on)                               \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// The order of declarations here has no effect on the wire. Numbers come from the list in
// AgentRequest::Variant, where ProtocolVersion is 0, SetDpi is 4 and UnpairDevice is 30.
QUILMET_IPC_UNIT(ProtocolVersion);
QUILMET_IPC_UNIT(Status);
QUILMET_IPC_UNIT(Inventory);
QUILMET_IPC_UNIT(ReloadConfig);

struct SetDpi {
    DeviceRoute route;
    std::uint16_t dpi = 0;
    // Expands to a const and a non-const `fields()`, both returning tuples of references: writing
    // reads through the first, and decoding can assign straight into the members through the
    // second. A member left out of this list would be neither sent nor restored.
    QUILMET_IPC_FIELDS(route, dpi)
    friend bool operator==(const SetDpi&, const SetDpi&) = default;
};

struct SetLighting {
    DeviceRoute route;
    Lighting setting;
    QUILMET_IPC_FIELDS(route, setting)
    friend bool operator==(const SetLighting&, const SetLighting&) = default;
};

struct SetSmartshift {
    DeviceRoute route;
    SmartShift setting;
    QUILMET_IPC_FIELDS(route, setting)
    friend bool operator==(const SetSmartshift&, const SetSmartshift&) = default;
};

QUILMET_IPC_ROUTE_ONLY(ReadDpi);
QUILMET_IPC_ROUTE_ONLY(ReadSmartshift);
QUILMET_IPC_UNIT(RequestAccessibilityPrompt);

struct StartPairing {
    PairingSelector selector;
    QUILMET_IPC_FIELDS(selector)
    friend bool operator==(const StartPairing&, const StartPairing&) = default;
};

struct PairDevice {
    // The braces value-initialise the address, so a default request has definite contents to
    // compare and encode.
    DeviceAddress address{};
    QUILMET_IPC_FIELDS(address)
    friend bool operator==(const PairDevice&, const PairDevice&) = default;
};

QUILMET_IPC_UNIT(CancelPairing);
QUILMET_IPC_UNIT(NextPairing);
QUILMET_IPC_UNIT(Snapshot);
QUILMET_IPC_UNIT(PollEventMonitor);

struct SetLight {
    DeviceRoute route;
    LightCommand command;
    QUILMET_IPC_FIELDS(route, command)
    friend bool operator==(const SetLight&, const SetLight&) = default;
};

QUILMET_IPC_ROUTE_BOOL(SetLightManualPower);
QUILMET_IPC_UNIT(NextActionRing);
QUILMET_IPC_NUMBER_SLOT(ActionRingHover);
QUILMET_IPC_NUMBER_SLOT(ActionRingActivate);
QUILMET_IPC_NUMBER_ONLY(ActionRingCancel);
QUILMET_IPC_UNIT(Identity);
QUILMET_IPC_NUMBER_ONLY(Observe);
QUILMET_IPC_NUMBER_ONLY(ObserveActionRing);

struct DeclareClient {
    // A default-built declaration names the Gui kind, so a client of another kind has to set this
    // itself.
    ClientKind kind = ClientKind::Gui;
    QUILMET_IPC_FIELDS(kind)
    friend bool operator==(const DeclareClient&, const DeclareClient&) = default;
};

QUILMET_IPC_ROUTE_ONLY(ReadWheel);
QUILMET_IPC_ROUTE_ONLY(ReadBacklight);
QUILMET_IPC_ROUTE_ONLY(ReadFnLock);
// Carries the wanted state, while ReadFnLock carries only the route; both are answered with the
// same outcome type.
QUILMET_IPC_ROUTE_BOOL(SetFnLock);
QUILMET_IPC_ROUTE_ONLY(UnpairDevice);

#undef QUILMET_IPC_ROUTE_ONLY
#undef QUILMET_IPC_NUMBER_ONLY
#undef QUILMET_IPC_NUMBER_SLOT
#undef QUILMET_IPC_ROUTE_BOOL

}  // namespace request

// One call of the agent, with its arguments.
struct AgentRequest {
    using Variant =
        std::variant<request::ProtocolVersion, request::Status, request::Inventory, request::ReloadConfig,
                     request::SetDpi, request::SetLighting, request::SetSmartshift, request::ReadDpi,
                     request::ReadSmartshift, request::RequestAccessibilityPrompt, request::StartPairing,
                     request::PairDevice, request::CancelPairing, request::NextPairing, request::Snapshot,
                     request::PollEventMonitor, request::SetLight, request::SetLightManualPower,
                     request::NextActionRing, request::ActionRingHover, request::ActionRingActivate,
                     request::ActionRingCancel, request::Identity, request::Observe,
                     request::ObserveActionRing, request::DeclareClient, request::ReadWheel,
                     request::ReadBacklight, request::ReadFnLock, request::SetFnLock, request::UnpairDevice>;

    // Holds the first alternative, so a default AgentRequest is a valid ProtocolVersion call and
    // not an empty state.
    AgentRequest() = default;
    // Lets a method struct be passed where an AgentRequest is expected, for example
    // request::Status{}. The second condition keeps this template away from AgentRequest itself;
    // without it, copying a non-const request would prefer the template over the copy constructor.
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, AgentRequest>,
                                        int> = 0>
    AgentRequest(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    // The method's number on the wire.
    std::uint32_t method() const { return static_cast<std::uint32_t>(value.index()); }
    template <class V>
    const V* get_if() const {
        // Null when another method's alternative is held. Otherwise the pointer leads into this
        // object and is valid until `value` changes alternative or the object goes away.
        return std::get_if<V>(&value);
    }
    friend bool operator==(const AgentRequest&, const AgentRequest&) = default;

    // Assigning another alternative here also changes what method() returns, as the number is not
    // stored separately.
    Variant value;
};

// Catches a method added to or removed from the list without updating the count. It cannot see two
// alternatives that swapped places, which would renumber both methods.
static_assert(std::variant_size_v<AgentRequest::Variant> == AGENT_METHOD_COUNT);

// "Agent." and the method name, as logs and trace spans show the request.
std::string_view method_name(const AgentRequest& request);

namespace response {

using ConfigOutcome = Result<void, std::string>;  // the error is the configuration's failure text
using DeviceOutcome = Result<void, core::CoreError>;
using PairingOutcome = Result<void, PairingError>;
using DpiOutcome = Result<DpiReading, core::CoreError>;
using SmartShiftOutcome = Result<SmartShift, core::CoreError>;
using WheelOutcome = Result<WheelMode, core::CoreError>;
using BacklightOutcome = Result<BacklightState, core::CoreError>;
using FnLockOutcome = Result<FnLockState, core::CoreError>;
using UnpairOutcome = Result<void, PairingFailure>;
// The action-ring payload: the invocation with its own option tag.
using ActionRingPayload = std::optional<ActionRingInvocation>;

// The start value comes from WireDefault, so Type need not have a default constructor. Type must
// not contain a bare comma, because the preprocessor would split Result<void, std::string> into
// two arguments; the outcome aliases above avoid that.
#define QUILMET_IPC_ONE(Name, Type, field)                          \
    struct Name {                                                   \
        Type field = WireDefault<Type>::make();                     \
        QUILMET_IPC_FIELDS(field)                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// Written out by hand because its default is this build's protocol version, not the WireDefault
// value. A default AgentResponse therefore holds this version too, and decoding replaces it with
// the peer's.
struct ProtocolVersion {
    std::uint32_t version = AGENT_PROTOCOL_VERSION;
    QUILMET_IPC_FIELDS(version)
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

QUILMET_IPC_ONE(Status, AgentStatus, status);
QUILMET_IPC_ONE(Inventory, std::vector<ReceiverInfo>, receivers);
// The outcome is a field of the reply, so a failed reload still arrives as a normal response. A
// call that fails on the way is reported apart from this, as an RpcCallError.
QUILMET_IPC_ONE(ReloadConfig, ConfigOutcome, result);
QUILMET_IPC_ONE(SetDpi, DeviceOutcome, result);
QUILMET_IPC_ONE(SetLighting, DeviceOutcome, result);
QUILMET_IPC_ONE(SetSmartshift, DeviceOutcome, result);
QUILMET_IPC_ONE(ReadDpi, DpiOutcome, result);
QUILMET_IPC_ONE(ReadSmartshift, SmartShiftOutcome, result);
// A reply with nothing to say still needs its own alternative, or every later method would move
// down by one and no longer match its request.
QUILMET_IPC_UNIT(RequestAccessibilityPrompt);
QUILMET_IPC_ONE(StartPairing, PairingOutcome, result);
QUILMET_IPC_ONE(PairDevice, PairingOutcome, result);
QUILMET_IPC_ONE(CancelPairing, PairingOutcome, result);
// An absent event is a regular answer, distinct from a call that failed.
QUILMET_IPC_ONE(NextPairing, std::optional<PairingEvent>, event);
QUILMET_IPC_ONE(Snapshot, AgentSnapshot, snapshot);
QUILMET_IPC_ONE(PollEventMonitor, std::vector<MonitorEvent>, events);
QUILMET_IPC_ONE(SetLight, DeviceOutcome, result);
QUILMET_IPC_ONE(SetLightManualPower, DeviceOutcome, result);
QUILMET_IPC_ONE(NextActionRing, ActionRingPayload, ring);
QUILMET_IPC_ONE(ActionRingHover, RingAnswer, answer);
QUILMET_IPC_ONE(ActionRingActivate, RingAnswer, answer);
QUILMET_IPC_UNIT(ActionRingCancel);
QUILMET_IPC_ONE(Identity, AgentIdentity, identity);

// Spelled out because the one-field macro cannot express two fields. The generation is written
// before the snapshot it accompanies.
struct Observe {
    std::uint64_t generation = 0;
    AgentSnapshot snapshot;
    QUILMET_IPC_FIELDS(generation, snapshot)
    friend bool operator==(const Observe&, const Observe&) = default;
};

// The generation is present even when the ring is not, so a reply without an invocation still
// carries a number.
struct ObserveActionRing {
    std::uint64_t generation = 0;
    ActionRingPayload ring;
    QUILMET_IPC_FIELDS(generation, ring)
    friend bool operator==(const ObserveActionRing&, const ObserveActionRing&) = default;
};

QUILMET_IPC_UNIT(DeclareClient);
QUILMET_IPC_ONE(ReadWheel, WheelOutcome, result);
QUILMET_IPC_ONE(ReadBacklight, BacklightOutcome, result);
QUILMET_IPC_ONE(ReadFnLock, FnLockOutcome, result);
// Returns a FnLockState on success, unlike SetDpi or SetLight, whose successful outcome carries no
// value.
QUILMET_IPC_ONE(SetFnLock, FnLockOutcome, result);
// Fails with a PairingFailure, where the other pairing replies use PairingError, so the two
// outcomes cannot share handling code by type.
QUILMET_IPC_ONE(UnpairDevice, UnpairOutcome, result);

#undef QUILMET_IPC_ONE

}  // namespace response

#undef QUILMET_IPC_UNIT

// The result of one call, in the alternative of its method.
struct AgentResponse {
    using Variant =
        std::variant<response::ProtocolVersion, response::Status, response::Inventory, response::ReloadConfig,
                     response::SetDpi, response::SetLighting, response::SetSmartshift, response::ReadDpi,
                     response::ReadSmartshift, response::RequestAccessibilityPrompt, response::StartPairing,
                     response::PairDevice, response::CancelPairing, response::NextPairing, response::Snapshot,
                     response::PollEventMonitor, response::SetLight, response::SetLightManualPower,
                     response::NextActionRing, response::ActionRingHover, response::ActionRingActivate,
                     response::ActionRingCancel, response::Identity, response::Observe,
                     response::ObserveActionRing, response::DeclareClient, response::ReadWheel,
                     response::ReadBacklight, response::ReadFnLock, response::SetFnLock,
                     response::UnpairDevice>;

    // Starts as a ProtocolVersion reply, the first alternative, so a default response is not a
    // sign that no answer came.
    AgentResponse() = default;
    // The same guard as in AgentRequest: reply structs convert implicitly, while copies and moves
    // of AgentResponse go to its own constructors.
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, AgentResponse>,
                                        int> = 0>
    AgentResponse(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    // Equals the method() of the request it answers as long as both variant lists keep the same
    // order; a Snapshot call and its reply both give 14.
    std::uint32_t method() const { return static_cast<std::uint32_t>(value.index()); }
    template <class V>
    const V* get_if() const {
        // The type does not tie a reply to the call that caused it, so a null result is how a
        // caller finds out that another method's reply came back.
        return std::get_if<V>(&value);
    }
    friend bool operator==(const AgentResponse&, const AgentResponse&) = default;

    Variant value;
};

// Checked against the same constant as the request list, so the two lists have equal length. Order
// is not checked: a swap in just one of them would still compile and pair calls with the wrong
// reply types.
static_assert(std::variant_size_v<AgentResponse::Variant> == AGENT_METHOD_COUNT);

// --- codecs ---------------------------------------------------------------------------------

void encode(Writer& w, const AgentRequest& v);
// Fills an object the caller supplies and reports through the status, so the status has to be
// checked before `v` is relied on.
DecodeStatus decode(Reader& r, AgentRequest& v);
void encode(Writer& w, const AgentResponse& v);
// Takes no request, so the alternative is chosen from the bytes alone; whether it fits the call
// made is left to the caller.
DecodeStatus decode(Reader& r, AgentResponse& v);

using RequestEnvelope = RequestEnvelopeOf<AgentRequest>;
using ResponseEnvelope = ResponseEnvelopeOf<AgentResponse>;

// The process's monotonic clock.
Instant monotonic_now();

// Appends one frame carrying the envelope to the connection's write buffer; the deadline becomes
// time remaining as it is written. Its only failure is "frame size too big", and then nothing is
// appended. The envelope is released on every path.
Result<void, IoError> encode_agent_client_message(FrameWriter& frames, RequestEnvelope&& envelope,
                                                  const MonotonicNow& now = monotonic_now);

// One request frame's payload, consumed whole; `now` is its arrival instant.
Result<RequestEnvelope, DecodeError> decode_request_envelope(std::span<const std::uint8_t> payload,
                                                             Instant now);

// One response envelope in its exact size, and its reading.
std::vector<std::uint8_t> encode_response_envelope(const ResponseEnvelope& envelope);
// Needs no arrival instant, unlike decode_request_envelope, which is given one because deadlines
// travel as time remaining.
Result<ResponseEnvelope, DecodeError> decode_response_envelope(std::span<const std::uint8_t> payload);

}  // namespace quilmet::ipc

#undef QUILMET_IPC_FIELDS
#undef QUILMET_IPC_NO_FIELDS
