// The pairing error's texts and client form, the discovered-device record, passkey clicks and
// the report forwarder.

#include <gtest/gtest.h>

#include "quilmet/device/pairing/error.hpp"
#include "quilmet/device/pairing/records.hpp"

namespace quilmet::device {
namespace {

using E = PairingSessionError;
using F = core::hid::PairingFailure;

// Covers the small value types of pairing, which need no receiver or clock. Errors are formatted
// and translated for the client, a candidate gathers facts until it can be announced, a passkey
// becomes a series of clicks, and receiver reports are passed into a channel. Two of these carry
// state between calls: the candidate remembers that it was announced, and a forwarder in its
// one-shot mode gives up its sender after the first report.
TEST(PairingSessionError, TextsDiagnosticFormsAndClientFailures) {
    struct Case {
        PairingSessionError error;
        std::string_view display;
        std::string_view debug;
        F failure;
    };
    // Device codes read differently in each form: 0xAB is two hex digits for display but 171 in
    // the debug form. UnsupportedCommand and MalformedNotification have no client kind of their
    // own here, so they travel as a hid failure carrying the display text.
    const Case cases[] = {
        {E::Hid{"receiver channel closed"}, "HID transport error: receiver channel closed",
         R"(Hid("receiver channel closed"))", F::hid("receiver channel closed")},
        {E::ReceiverNotFound{}, "no supported pairing-capable receiver found", "ReceiverNotFound",
         F::of(F::Kind::ReceiverNotFound)},
        {E::Register{"a \"b\""}, "receiver register access failed: a \"b\"", R"(Register("a \"b\""))",
         F::reg("a \"b\"")},
        {E::Timeout{}, "pairing timed out", "Timeout", F::of(F::Kind::Timeout)},
        {E::Device{2}, "receiver reported pairing error 0x02", "Device(2)", F::receiver_reported(2)},
        {E::Device{0xAB}, "receiver reported pairing error 0xab", "Device(171)", F::receiver_reported(0xAB)},
        {E::Cancelled{}, "pairing was cancelled", "Cancelled", F::of(F::Kind::Cancelled)},
        {E::UnsupportedCommand{}, "pairing command is not supported by the active receiver", "UnsupportedCommand",
         F::hid("pairing command is not supported by the active receiver")},
        {E::MalformedNotification{kPasskeyDigitsField}, "malformed pairing notification (passkey digits)",
         R"(MalformedNotification("passkey digits"))", F::hid("malformed pairing notification (passkey digits)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
        EXPECT_EQ(pairing_session_error_to_rpc_error(c.error), c.failure) << c.display;
    }
    // The alternate debug form keeps the code in decimal as well.
    EXPECT_EQ(fmt::format("{:#?}", PairingSessionError(E::Device{12})), "Device(\n    12,\n)");
}

TEST(PairingRecords, ACandidateYieldsItsDeviceOnceAllFourFactsAreKnown) {
    PairingCandidate c;
    // An empty name counts as known. A missing one, as in the last case of this test, does not.
    c.name = "";
    c.address = DeviceAddress{1, 2, 3, 4, 5, 6};
    c.auth = 0x81;
    // The kind is still missing. The failed attempt must leave `reported` unset, or the device
    // could not be announced once the kind arrives.
    EXPECT_FALSE(discovered_device_from_pairing_info(c));
    EXPECT_FALSE(c.reported);
    c.kind_byte = 0x12;  // only the low nibble counts
    EXPECT_EQ(discovered_device_from_pairing_info(c),
              (DiscoveredDevice{"", {1, 2, 3, 4, 5, 6}, hidpp::ReceiverDeviceKind::Mouse, 0x81}));
    // The successful call sets the flag itself, and that is why the same candidate yields nothing
    // the second time.
    EXPECT_TRUE(c.reported);
    EXPECT_FALSE(discovered_device_from_pairing_info(c));

    // Kinds that map to Unknown still yield a device, so an unfamiliar kind does not hide it from
    // the user.
    for (std::uint8_t kind : {0x05, 0x06, 0x0E, 0x0F, 0x00}) {
        PairingCandidate u{"n", kind, 0, DeviceAddress{}, false};
        EXPECT_EQ(discovered_device_from_pairing_info(u)->kind, hidpp::ReceiverDeviceKind::Unknown) << int{kind};
    }
    // The kind, the auth byte and the address are all there, so the missing name alone holds the
    // device back.
    PairingCandidate nameless{std::nullopt, 1, 0, DeviceAddress{}, false};
    EXPECT_FALSE(discovered_device_from_pairing_info(nameless));
}

TEST(PairingRecords, PasskeyClicksAreTheLowTenBitsMostSignificantFirst) {
    // 123456 is 120 × 1024 + 576, and 576 = 512 + 64 sets the first and fourth of the ten clicks.
    // 0xFC00 has bits above the tenth only, so no click is set, and the eleventh bit of 0x7FF is
    // ignored.
    const std::pair<std::uint32_t, PasskeyClicks> cases[] = {
        {123456, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {0xFC00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x7FF, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& [passkey, clicks] : cases) EXPECT_EQ(passkey_click_sequence(passkey), clicks) << passkey;
}

TEST(PairingRecords, TheForwarderQueuesUnansweredReportsOnly) {
    auto [tx, rx] = runtime::unbounded_channel<hidpp::HidppMessage>();
    const auto report = hidpp::HidppMessage::make_short({0xFF, 0x4A, 0x01, 0, 0, 0});
    ReceiverMessageForwarder forwarder(std::move(tx));
    // The second argument says that the report already answered a request. Such a report belongs
    // to the caller who asked and is not queued.
    forwarder.on_report(report, true);
    EXPECT_FALSE(rx.try_recv());
    forwarder.on_report(report, false);
    EXPECT_EQ(rx.try_recv().value(), report);
    { auto gone = std::move(rx); }
    forwarder.on_report(report, false);  // dropped without a fault

    auto [once_tx, once_rx] = runtime::unbounded_channel<hidpp::HidppMessage>();
    // With the second argument true, the forwarder passes on a single report and then drops its
    // sender.
    ReceiverMessageForwarder once(std::move(once_tx), true);
    once.on_report(report, false);
    once.on_report(report, false);
    EXPECT_TRUE(once_rx.try_recv());
    // Closed and not merely empty: a reader learns that no more reports will come.
    EXPECT_EQ(once_rx.try_recv().error(), runtime::TryRecvError::Closed);
}

}  // namespace
}  // namespace quilmet::device
