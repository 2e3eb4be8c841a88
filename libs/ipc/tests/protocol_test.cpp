/*
 * Pins what users and peers can observe of the protocol definitions: message texts, version
 * comparison, wire indexes and name tables. Most checks sit at the edge of a range, where a
 * shifted table or a changed version would show first.
 */
#include "quilmet/ipc/protocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace quilmet::ipc {
namespace {

TEST(ProtocolMismatchTest, Texts) {
    EXPECT_EQ(fmt::format("{}", ProtocolMismatch::older(0)),
              "the agent speaks protocol v0, older than this client's v35; it is waiting to be replaced");
    // The largest u32 must print unsigned, not as -1.
    EXPECT_EQ(fmt::format("{}", ProtocolMismatch::older(std::numeric_limits<std::uint32_t>::max())),
              "the agent speaks protocol v4294967295, older than this client's v35; it is waiting to be replaced");
    EXPECT_EQ(fmt::format("{}", ProtocolMismatch::newer(36)),
              "the agent speaks protocol v36, newer than this client's v35; this process needs a relaunch");
}

TEST(ProtocolMismatchTest, ComparedWithThisProgramsVersion) {
    // The argument is the agent's version: 34 is below 35 and so older, 35 gives no mismatch, and
    // 36 is newer.
    EXPECT_EQ(protocol_mismatch(34), ProtocolMismatch::older(34));
    EXPECT_EQ(protocol_mismatch(35), std::nullopt);
    EXPECT_EQ(protocol_mismatch(36), ProtocolMismatch::newer(36));
}

TEST(ClientKindTest, NamesAndWireIndexes) {
    EXPECT_EQ(fmt::format("{}", ClientKind::Gui), "Gui");
    // The debug form prints the bare name, without quotes.
    EXPECT_EQ(fmt::format("{:?}", ClientKind::Cli), "Cli");
    EXPECT_EQ(fmt::format("{}", ClientKind::Cli), "Cli");
    EXPECT_EQ(fmt::format("{}", ClientKind::Overlay), "Overlay");
    // The wire carries the position, so Overlay as third kind is 2, and 3 is the first index
    // refused.
    EXPECT_EQ(encode_to_bytes(ClientKind::Overlay), std::vector<std::uint8_t>{2});
    EXPECT_EQ(decode_from_bytes<ClientKind>(std::vector<std::uint8_t>{3}).error().message,
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(DeviceKindTest, NamesByTag) {
    using core::config::DeviceKind;
    EXPECT_EQ(device_kind_name(DeviceKind::Mouse), "Mouse");
    EXPECT_EQ(device_kind_name(DeviceKind::Camera), "Camera");
    // Tag 12 reads as "Unknown" although 13 has a name, so the names do not form one unbroken run.
    EXPECT_EQ(device_kind_name(static_cast<DeviceKind>(12)), "Unknown");
    EXPECT_EQ(device_kind_name(static_cast<DeviceKind>(13)), "Light");
}

TEST(MethodNameTest, IndexesOfTheTable) {
    EXPECT_EQ(method_name(0), "Agent.protocol_version");
    EXPECT_EQ(method_name(6), "Agent.set_smartshift");
    EXPECT_EQ(method_name(17), "Agent.set_light_manual_power");
    EXPECT_EQ(method_name(30), "Agent.unpair_device");
    // Index 30 is the last entry; one past it gives an empty name instead of failing.
    EXPECT_EQ(method_name(31), "");
}

}  // namespace
}  // namespace quilmet::ipc
