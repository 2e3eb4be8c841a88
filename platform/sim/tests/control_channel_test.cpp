// The control channel that end-to-end tests drive the simulated machine through, and the pairing
// that waits for a typed passkey.

#include "quilmet/platform/sim/control_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "hidpp_test_support.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using test::hex;
using test::long_report;
using test::show_all;

// The ids, names and passkey here are repeated in the expected answers below. Slot 3 starts empty,
// and pairing_slot sends the newly paired device there.
constexpr const char* kSet = R"(
[[receiver]]
pairing_slot = 3
[[receiver.slot]]
slot = 1
kind = 2
wpid = 0xB034
[receiver.slot.device]
profile = "mouse"
[[receiver.pairable]]
address = "c0:ff:ee:00:00:01"
product_id = 0xB038
name = "Travel"
passkey = "123456"
[[light]]
vendor_interface = false
)";

// How `requests` shows report n of the bounded-log test.
std::string hex_text(std::size_t n) {
    // Shows the low 16 bits of n, high byte first, in the lower case that requests uses: 258 gives
    // "11 ff 01 02".
    return fmt::format("11 ff {:02x} {:02x}", (n >> 8) & 0xFF, n & 0xFF);
}

// Order matters in both directions: hw is built from env.hid and clock, and channel, which works
// on hw and has its socket in dir, is declared after them and so destroyed before them.
struct ControlChannelTest : ::testing::Test {
    SimHidEnvironment env;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::unique_ptr<SimHardware> hw = std::make_unique<SimHardware>(env.hid, clock);
    testing::TempDir dir{"quilmet-control"};
    std::unique_ptr<ControlChannel> channel;
    std::uint64_t receiver = 0;
    std::uint64_t light = 0;

    void SetUp() override {
        auto set = parse_device_set(kSet);
        ASSERT_TRUE(set) << set.error().message;
        const auto attached = attach_device_set(*hw, *set);
        // The indexing below relies on two results in the order of the set, receiver first and
        // light second.
        ASSERT_EQ(attached.size(), 2u);
        receiver = attached[0].registry_entry_id;
        light = attached[1].registry_entry_id;
        channel = ControlChannel::listen((dir.path() / "control.sock").string(), *hw);
        ASSERT_NE(channel, nullptr);
    }
    // Calls the handler directly, without the socket.
    std::string run(const std::string& line) { return channel->handle(line); }
};

TEST_F(ControlChannelTest, CommandsAndTheirErrors) {
    struct Case {
        std::string line;
        std::string answer;
    };
    // Registry ids are known only after attaching, so the command lines are put together at run
    // time.
    const std::string r = std::to_string(receiver);
    // The rows share one simulated machine and run from top to bottom, so a row sees what earlier
    // ones changed: slot 1 goes offline only after the press and feature rows that succeed on it.
    // 0x10000 is 65536, one more than a 16-bit number can hold.
    const Case cases[] = {
        {"nodes", fmt::format("node {} receiver c548 USB Receiver\nnode {} light c900 Litra Glow\nok\n",
                              receiver, light)},
        {"press " + r + " 1 0x0053", "ok quiet\n"},  // not diverted: nothing goes out
        {"feature " + r + " 1 0x2201", "ok 0x07\n"},
        {"feature " + r + " 5 0x2201", "err no such device or feature\n"},
        {"slot " + r + " 1 offline", "ok\n"},
        {"slot " + r + " 4 online", "err no such paired slot\n"},
        {"passkey " + r + " 123456", "err no pairing waits for a passkey\n"},
        {"press 999 1 0x53", "err no simulated HID++ node 999\n"},
        {"press " + r + " 1 0x10000", "err \"0x10000\" is no number up to 65535\n"},
        {"press " + r + " 1", "err usage: press|release <id> <dev> <cid>\n"},
        {"light " + r, fmt::format("err no simulated light {}\n", receiver)},
        {"light " + std::to_string(light), "on=- brightness=- temperature=- applied=0 ignored=0\nok\n"},
        {"fly away", "err unknown command \"fly\"\n"},
        {"", "err empty command\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), c.answer) << c.line;
}

TEST_F(ControlChannelTest, RequestLogAndUnplugging) {
    auto node = hw->node(receiver);
    node->write(hex("10 FF 81 02 00 00 00"));
    EXPECT_EQ(run(fmt::format("requests {}", receiver)), "10 ff 81 02 00 00 00\nok\n");
    // Emptying the log here lets the count at the end of the test start from zero.
    EXPECT_EQ(run(fmt::format("clear-requests {}", receiver)), "ok\n");
    EXPECT_EQ(run(fmt::format("requests {}", receiver)), "ok\n");

    EXPECT_EQ(run(fmt::format("unplug {}", receiver)), "ok\n");
    // A lookup by registry id finds nothing while the node is unplugged; the same id is found
    // again after plug.
    EXPECT_EQ(env.hid->get_matching_service(receiver), 0u);
    EXPECT_EQ(run(fmt::format("unplug {}", receiver)),
              fmt::format("err node {} cannot be unplugged\n", receiver));
    EXPECT_EQ(run(fmt::format("plug {}", receiver)), "ok\n");
    EXPECT_NE(env.hid->get_matching_service(receiver), 0u);
    // The same model answers again.
    const auto device = env.hid->create_device(env.hid->get_matching_service(receiver));
    ASSERT_EQ(env.hid->open_device(device, 0), kIOReturnSuccess);
    EXPECT_EQ(env.hid->set_report(device, HidReportType::Output, 0x10, hex("10 FF 81 02 00 00 00")),
              kIOReturnSuccess);
    // node was fetched before the unplugging. One entry in its log shows that the report sent
    // through the new device reached that same model.
    EXPECT_EQ(node->requests().size(), 1u);
    env.hid->release_device(device);
}

// A long run's logs stay bounded: `requests` answers the newest reports a node was sent, and the
// stand-in's call log keeps its newest calls within its bytes.
TEST_F(ControlChannelTest, RequestsAnswersTheNewestWithinTheLogsBound) {
    const auto device = env.hid->create_device(env.hid->get_matching_service(light));
    ASSERT_EQ(env.hid->open_device(device, 0), kIOReturnSuccess);
    // Two more than the log holds, so exactly the two oldest reports should be pushed out.
    const std::size_t written = kRequestLogLimit + 2;
    for (std::size_t n = 0; n < written; ++n) {
        // The report's number travels in its last two bytes, which lets the answer show which
        // reports survived.
        const Bytes report{0x11, 0xFF, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        ASSERT_EQ(env.hid->set_report(device, HidReportType::Output, 0x11, report), kIOReturnSuccess);
    }
    env.hid->release_device(device);

    const auto answer = run(fmt::format("requests {}", light));
    std::vector<std::string> lines;
    // Cuts the answer at each newline; the loop ends when none is left after at.
    for (std::size_t at = 0, end = 0; (end = answer.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(answer.substr(at, end - at));
    // One line for each kept report, plus the closing "ok".
    ASSERT_EQ(lines.size(), kRequestLogLimit + 1);
    EXPECT_EQ(lines.back(), "ok");
    // written - kRequestLogLimit is 2, since reports 0 and 1 are gone, so the first line reads "11
    // ff 00 02".
    EXPECT_EQ(lines.front(), hex_text(written - kRequestLogLimit));
    EXPECT_EQ(lines[kRequestLogLimit - 1], hex_text(written - 1));

    // The device's opening fell out; only the newest writes are left.
    const auto calls = env.hid->calls().calls();
    std::size_t bytes = 0;
    for (const auto& c : calls) bytes += record_bytes(c);
    EXPECT_LE(bytes, kCallLogBytes);
    ASSERT_FALSE(calls.empty());
    // Equal counts mean that each call still in the log is a set_report.
    EXPECT_EQ(env.hid->calls().count("set_report"), calls.size());
}

TEST_F(ControlChannelTest, APairingWaitsForItsPasskeyAndLandsInTheScriptedSlot) {
    auto node = hw->node(receiver);
    std::vector<Bytes> out;
    node->set_sink([&out](Bytes report) { out.push_back(std::move(report)); });
    // Empties out as it reads, so each take shows only the reports sent since the one before.
    auto take = [&out] { return show_all(std::exchange(out, {})); };
    // Pair the scripted device at c0:ff:ee:00:00:01: the ack and the passkey request only.
    node->write(long_report("FF 82 C1", "01 00 C0 FF EE 00 00 01"));
    const auto asked = take();
    ASSERT_EQ(asked.size(), 2u);
    // 31 to 36 are the ASCII digits of the scripted passkey "123456".
    EXPECT_EQ(asked[1].substr(0, 32), "11 FF 4D 00 31 32 33 34 35 36 C0");

    EXPECT_EQ(run(fmt::format("passkey {} 123456", receiver)), "ok\n");
    const auto typed = take();
    ASSERT_EQ(typed.size(), 10u);  // start, six digits, done, the status and the connection
    EXPECT_EQ(typed[0].substr(0, 26), "11 FF 4E 00 C0 FF EE 00 00");
    // Index 0 is the start and 1 to 6 are the digits, which puts the closing notification at 7.
    EXPECT_EQ(typed[7].substr(0, 11), "11 FF 4E 04");
    EXPECT_EQ(typed[8].substr(0, 11), "11 FF 54 02");
    // 03 is the slot from pairing_slot, and 38 B0 is product id 0xB038 with its low byte first.
    EXPECT_EQ(typed[9], "10 03 41 10 22 38 B0");
    bool paired = false;
    // The slots are indexed from zero, so slot 3 is slots[2].
    node->with_receiver([&](ReceiverModel& r) { paired = r.spec().slots[2].has_value(); });
    EXPECT_TRUE(paired);
    // The finished pairing no longer waits, so the same passkey is now refused.
    EXPECT_EQ(run(fmt::format("passkey {} 123456", receiver)), "err no pairing waits for a passkey\n");
}

TEST_F(ControlChannelTest, OfferAddsADiscoverableDeviceAndTheSocketSpeaksTheSameLines) {
    EXPECT_EQ(run(fmt::format("offer {} 11:22:33:44:55:66 0xB35B keyboard Keys 654321", receiver)), "ok\n");
    std::size_t devices = 0;
    hw->node(receiver)->with_receiver([&](ReceiverModel& r) { devices = r.spec().pairing.devices.size(); });
    // The device scripted in kSet and the one just offered.
    EXPECT_EQ(devices, 2u);
    EXPECT_EQ(run(fmt::format("offer {} 1122 0xB35B keyboard Keys", receiver)),
              "err an address is 12 hexadecimal digits\n");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir.path() / "control.sock").string();
    // The extra byte carries the terminating NUL into sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string command = "nodes\nbogus\n";
    // Both commands go out in one write, so the channel has to split the stream into lines itself.
    ASSERT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    std::string got;
    // A stream may deliver the answers in pieces, so reading goes on until the error line has come
    // and is complete. While got is empty the first test is already true, and back() is not
    // evaluated.
    while (got.find("err") == std::string::npos || got.back() != '\n') {
        char chunk[256];
        const auto n = ::read(fd, chunk, sizeof(chunk));
        // A closed connection reads 0 and fails the test here instead of looping for ever.
        ASSERT_GT(n, 0);
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got, run("nodes") + "err unknown command \"bogus\"\n");
    // A second channel on the live socket is refused rather than stealing it.
    std::string error;
    // The channel from SetUp is still listening on this path.
    EXPECT_EQ(ControlChannel::listen(path, *hw, &error), nullptr);
    EXPECT_EQ(error, "another control channel answers on that socket");
}

// Each text breaks one rule: an address of two digits, a letter in the passkey, and a slot of 7
// where 6 is the highest. The indexes in the messages count from zero.
TEST(DeviceSetPairable, BadEntriesAreRefusedWithTheirPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"[[receiver]]\n[[receiver.pairable]]\naddress = \"12\"\n",
         "receiver[0].pairable[0]: address: expected 12 hexadecimal digits (\"aa:bb:cc:dd:ee:ff\")"},
        {"[[receiver]]\n[[receiver.pairable]]\naddress = \"c0:ff:ee:00:00:01\"\npasskey = \"12a\"\n",
         "receiver[0].pairable[0]: passkey: expected 1 to 6 digits"},
        {"[[receiver]]\npairing_slot = 7\n", "receiver[0]: pairing_slot: expected 1 to 6"},
    };
    for (const auto& [text, message] : cases) {
        auto set = parse_device_set(text);
        ASSERT_FALSE(set) << text;
        EXPECT_EQ(set.error().message, message);
    }
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
