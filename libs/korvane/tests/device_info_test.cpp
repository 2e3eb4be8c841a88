/*
 * Exercises read_device_info against a simulated HID backend. The fixture's read() makes the whole
 * round trip: it attaches a node with registry id 77 built from a property map, finds it through
 * the manager, reads it and detaches it again, so one test can call it repeatedly with changed
 * properties. A device can yield several records, one per usage pair, which is why the result is a
 * vector. Failures are checked by their formatted text.
 */
#include "quilmet/korvane/device_info.hpp"

#include "quilmet/korvane/manager.hpp"

#include <gtest/gtest.h>

#include "quilmet/platform/sim/hid_environment.hpp"

namespace quilmet::korvane {
namespace {

using platform::PropertyArray;
using platform::PropertyDictionary;
using platform::PropertyNumber;
using platform::PropertyOther;
using platform::sim::hid_properties;
using platform::sim::NodeSpec;
using platform::sim::PropertyMap;
using platform::sim::usage_pairs;

class DeviceInfoTest : public ::testing::Test {
protected:
    // Detaching before the return keeps the nodes of earlier calls out of the next copy_devices(),
    // so back() is the node just attached.
    Result<std::vector<DeviceInfoRecord>, TransportError> read(PropertyMap props, platform::sim::NodeFaults faults = {}) {
        auto id = env.hid->attach(NodeSpec{77, std::move(props), faults});
        auto devices = manager->copy_devices();
        EXPECT_TRUE(devices.has_value());
        auto result = read_device_info(*env.hid, devices->back());
        env.hid->detach(id);
        return result;
    }
    // Keeps the order of the records, so a comparison checks the order of the expansion as well as
    // its content.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs(const std::vector<DeviceInfoRecord>& records) {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
        for (const auto& r : records) out.emplace_back(r.usage_page, r.usage_id);
        return out;
    }

    platform::sim::SimHidEnvironment env;
    // Built from members of env, so it has to be declared after it; it is then also destroyed
    // before it.
    std::shared_ptr<HidManager> manager = HidManager::create(env.hid, env.queue);
};

TEST_F(DeviceInfoTest, ReadsTheFieldsOfTheNode) {
    // The numbers are vendor id, product id, primary usage page and primary usage, as the
    // expectations below show.
    auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0001, "USB Receiver");
    props["Manufacturer"] = std::string("Logitech");
    props["SerialNumber"] = std::string("ABC");
    auto r = read(props);
    ASSERT_TRUE(r) << fmt::format("{}", r.error());
    ASSERT_EQ(r->size(), 1U);
    const auto& rec = r->front();
    EXPECT_EQ(rec.name, "USB Receiver");
    EXPECT_EQ(rec.manufacturer, "Logitech");
    EXPECT_EQ(rec.serial_number, "ABC");
    EXPECT_EQ(rec.registry_entry_id, RegistryEntryId{77});
    EXPECT_EQ(rec.vendor_id, 0x046d);
    EXPECT_EQ(rec.product_id, 0xc52b);
    EXPECT_EQ(rec.usage_page, 0xff00);
    EXPECT_EQ(rec.usage_id, 0x0001);
}

TEST_F(DeviceInfoTest, UsagePairsExpandAfterThePrimaryPair) {
    struct Case {
        const char* what;
        platform::PropertyValue pairs_value;
        // In record order, with the primary pair first.
        std::vector<std::pair<std::uint16_t, std::uint16_t>> expected;
    };
    // A listed pair equal to the primary one gives no second record: (1,2), (0xff00,1), (0xff00,2)
    // becomes (0xff00,1), (1,2), (0xff00,2). Repeats among the other pairs stay, so (1,6) listed
    // twice gives three records in all. An array entry that is empty, lacks the page or has a page
    // that is not a number is passed over without failing the read.
    std::vector<Case> cases{
        {"primary pair repeated", usage_pairs({{0xff00, 1}}), {{0xff00, 1}}},
        {"two more pairs", usage_pairs({{1, 2}, {0xff00, 1}, {0xff00, 2}}), {{0xff00, 1}, {1, 2}, {0xff00, 2}}},
        {"duplicate pair kept twice", usage_pairs({{1, 6}, {1, 6}}), {{0xff00, 1}, {1, 6}, {1, 6}}},
        {"not an array", std::string("x"), {{0xff00, 1}}},
        {"entry without numbers skipped",
         PropertyArray{{std::nullopt, PropertyDictionary{{"DeviceUsage", PropertyNumber{2}}},
                        PropertyDictionary{{"DeviceUsage", PropertyNumber{2}}, {"DeviceUsagePage", PropertyOther{"data"}}},
                        PropertyDictionary{{"DeviceUsage", PropertyNumber{6}}, {"DeviceUsagePage", PropertyNumber{1}}}}},
         {{0xff00, 1}, {1, 6}}},
    };
    for (auto& c : cases) {
        auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0001);
        props["DeviceUsagePairs"] = c.pairs_value;
        auto r = read(props);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(pairs(*r), c.expected) << c.what;
        // The expanded records differ in usage only; the identity of the device is repeated in
        // them.
        for (const auto& rec : *r) {
            EXPECT_EQ(rec.registry_entry_id, RegistryEntryId{77});
            EXPECT_EQ(rec.product_id, 0xc52b);
        }
    }
}

TEST_F(DeviceInfoTest, MissingOrUnreadablePropertiesFailWithTheirText) {
    struct Case {
        const char* key;
        // True replaces the number with a string, false removes the key; both must give the same
        // text.
        bool wrong_type;
        const char* text;
    };
    for (const auto& c : {Case{"ProductID", false, "Failed to get the product id"},
                          Case{"VendorID", false, "Failed to get the vendor id"},
                          Case{"PrimaryUsagePage", false, "Failed to get the primary usage page"},
                          Case{"PrimaryUsage", false, "Failed to get the primary usage id"},
                          Case{"ProductID", true, "Failed to get the product id"},
                          Case{"PrimaryUsage", true, "Failed to get the primary usage id"}}) {
        auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0001);
        if (c.wrong_type) {
            // Digits in a string are not parsed as a number.
            props[c.key] = std::string("12");
        } else {
            props.erase(c.key);
        }
        auto r = read(props);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(fmt::format("{}", r.error()), c.text);
    }
}

TEST_F(DeviceInfoTest, RegistryFailuresFailTheDevice) {
    // The properties are complete, so the errors below can come only from the injected registry
    // faults.
    auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0001);
    auto no_service = read(props, {.no_service = true});
    ASSERT_FALSE(no_service);
    EXPECT_EQ(fmt::format("{}", no_service.error()), "Failed to get mach port");
    auto no_id = read(props, {.entry_id_unreadable = true});
    ASSERT_FALSE(no_id);
    EXPECT_EQ(fmt::format("{}", no_id.error()), "Failed to retrieve entry id");
}

TEST_F(DeviceInfoTest, TextsAndNumbersEdgeCases) {
    auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0001);
    // A missing product name becomes an empty string, while an unusable manufacturer becomes
    // nullopt.
    props.erase("Product");
    props["Manufacturer"] = PropertyNumber{5};  // a string of the wrong type counts as absent
    props["ProductID"] = PropertyNumber{0x1c52b};  // cut to its low 16 bits
    props["VendorID"] = PropertyNumber{-1};         // read as i32, low 16 bits
    auto r = read(props);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->front().name, "");
    EXPECT_EQ(r->front().manufacturer, std::nullopt);
    EXPECT_EQ(r->front().product_id, 0xc52b);
    EXPECT_EQ(r->front().vendor_id, 0xffff);
    // Wider than 32 bits is not a readable 32-bit number.
    props["ProductID"] = PropertyNumber{0x1'0000'c52bLL};
    // The low 16 bits are 0xc52b here too, so merely cutting the number would let it pass; the
    // 32-bit range has to be checked before the cut.
    EXPECT_FALSE(read(props));
}

}  // namespace
}  // namespace quilmet::korvane
