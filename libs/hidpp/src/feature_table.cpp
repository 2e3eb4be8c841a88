/*
 * Maps 16-bit HID++ feature ids to descriptors, each holding the id, a name and a possibly empty
 * list of handle constructors. The rows are written out once as a static vector, copied into a map
 * on first use and from then on served by id. Data flows one way: feature_table_rows feeds
 * build_feature_map, init_feature_table keeps the result for the life of the program, and
 * lookup_feature searches it. No set-up call is needed, since each step triggers the one before
 * it. Once built, the shared map is only read.
 */
#include "quilmet/hidpp/feature_table.hpp"

namespace quilmet::hidpp {

// An empty constructor list means that the id and name are known but there is nothing here to
// build a handle with: 0x1B03 has a name only, while 0x1B04 also carries a constructor for
// feature::ReprogControls5. Code that uses a row must therefore test the list before taking its
// first element. The ids are unique and ascending; the map does not depend on the order, but a
// repeated id would hide the earlier row.
const std::vector<FeatureDescriptor>& feature_table_rows() {
    // Built on the first call; the language makes concurrent first callers wait for that one
    // initialisation. Each inner list pairs the address of a construct_feature_handle
    // instantiation with a number, for instance 2 for HostsInfo and 3 for Backlight2, which is
    // stored here and not interpreted.
    static const std::vector<FeatureDescriptor> rows{
        {0x0000, "Root", {{&construct_feature_handle<feature::Root>, 0}}},
        {0x0001, "FeatureSet", {{&construct_feature_handle<feature::FeatureSet>, 0}}},
        {0x0002, "FeatureInfo", {}},
        {0x0003, "DeviceInformation", {{&construct_feature_handle<feature::DeviceInformation>, 0}}},
        {0x0004, "UnitId", {}},
        {0x0005, "DeviceTypeAndName", {{&construct_feature_handle<feature::DeviceTypeAndName>, 0}}},
        {0x0006, "DeviceGroups", {}},
        {0x0007, "DeviceFriendlyName", {{&construct_feature_handle<feature::DeviceFriendlyName>, 0}}},
        {0x0008, "KeepAlive", {}},
        {0x0020, "ConfigChange", {}},
        {0x0021, "UniqueRandomId", {}},
        {0x0030, "TargetSoftware", {}},
        {0x0080, "WirelessSignalStrength", {}},
        {0x00C0, "DfuControlLegacy", {}},
        {0x00C1, "DfuControlUnsigned", {}},
        {0x00C2, "DfuControlSigned", {}},
        {0x00C3, "DfuControlBolt", {}},
        {0x00D0, "Dfu", {}},
        {0x00D1, "DfuResumable", {}},
        {0x1000, "BatteryStatus", {{&construct_feature_handle<feature::BatteryStatus>, 0}}},
        {0x1001, "BatteryVoltage", {{&construct_feature_handle<feature::BatteryVoltage>, 0}}},
        {0x1004, "UnifiedBattery", {{&construct_feature_handle<feature::UnifiedBattery>, 0}}},
        {0x1010, "ChargingControl", {}},
        {0x1300, "LedControl", {}},
        {0x1800, "GenericTest", {}},
        {0x1802, "DeviceReset", {}},
        {0x1805, "OobState", {}},
        {0x1806, "ConfigDeviceProps", {}},
        {0x1814, "ChangeHost", {{&construct_feature_handle<feature::ChangeHost>, 0}}},
        {0x1815, "HostsInfo", {{&construct_feature_handle<feature::HostsInfo>, 2}}},
        {0x1981, "Backlight1", {}},
        {0x1982, "Backlight2", {{&construct_feature_handle<feature::Backlight2>, 3}}},
        {0x1983, "Backlight3", {}},
        {0x1990, "Illumination", {{&construct_feature_handle<feature::Illumination>, 0}}},
        {0x19B0, "HapticFeedback", {{&construct_feature_handle<feature::HapticFeedback>, 0}}},
        {0x19C0, "ForceSensingButton", {}},
        {0x1A00, "PresenterControl", {}},
        {0x1A01, "Sensor3D", {}},
        {0x1B00, "ReprogControls", {}},
        {0x1B01, "ReprogControls2", {}},
        {0x1B02, "ReprogControls3", {}},
        {0x1B03, "ReprogControls4", {}},
        {0x1B04, "ReprogControls5", {{&construct_feature_handle<feature::ReprogControls5>, 0}}},
        {0x1BC0, "ReportHidUsages", {}},
        {0x1C00, "PersistentRemappableAction", {{&construct_feature_handle<feature::PersistentRemappableAction>, 0}}},
        {0x1D4B, "WirelessDeviceStatus", {{&construct_feature_handle<feature::WirelessDeviceStatus>, 0}}},
        {0x1DF0, "RemainingPairings", {}},
        {0x1F1F, "FirmwareProperties", {}},
        {0x1F20, "AdcMeasurement", {{&construct_feature_handle<feature::AdcMeasurement>, 0}}},
        {0x2001, "SwapLeftRightButton", {}},
        {0x2005, "ButtonSwapCancel", {}},
        {0x2006, "PointerAxesOrientation", {}},
        {0x2100, "VerticalScrolling", {{&construct_feature_handle<feature::VerticalScrolling>, 0}}},
        {0x2110, "SmartShiftWheel", {{&construct_feature_handle<feature::SmartShiftWheel>, 0}}},
        {0x2111, "SmartShiftWheelEnhanced", {{&construct_feature_handle<feature::SmartShiftWheelEnhanced>, 0}}},
        {0x2120, "HighResolutionScrolling", {}},
        {0x2121, "HiResWheel", {{&construct_feature_handle<feature::HiResWheel>, 0}}},
        {0x2130, "RatchetWheel", {}},
        {0x2150, "Thumbwheel", {{&construct_feature_handle<feature::Thumbwheel>, 0}}},
        {0x2200, "MousePointer", {{&construct_feature_handle<feature::MousePointer>, 0}}},
        {0x2201, "AdjustableDpi", {{&construct_feature_handle<feature::AdjustableDpi>, 0}}},
        {0x2202, "ExtendedAdjustableDpi", {{&construct_feature_handle<feature::ExtendedAdjustableDpi>, 0}}},
        {0x2205, "PointerMotionScaling", {{&construct_feature_handle<feature::PointerMotionScaling>, 0}}},
        {0x2230, "SensorAngleSnapping", {}},
        {0x2240, "SurfaceTuning", {}},
        {0x2250, "XyStats", {}},
        {0x2251, "WheelStats", {}},
        {0x2400, "HybridTrackingEngine", {}},
        {0x40A0, "FnInversion", {}},
        {0x40A2, "FnInversionWithDefaultState", {{&construct_feature_handle<feature::FnInversionWithDefaultState>, 0}}},
        {0x40A3, "FnInversionForMultiHostDevices", {{&construct_feature_handle<feature::FnInversionForMultiHostDevices>, 0}}},
        {0x4100, "Encryption", {}},
        {0x4220, "LockKeyState", {}},
        {0x4301, "SolarKeyboardDashboard", {{&construct_feature_handle<feature::SolarKeyboardDashboard>, 0}}},
        {0x4520, "KeyboardLayout", {}},
        {0x4521, "DisableKeys", {{&construct_feature_handle<feature::DisableKeys>, 0}}},
        {0x4522, "DisableKeysByUsage", {{&construct_feature_handle<feature::DisableKeysByUsage>, 0}}},
        {0x4530, "DualPlatform", {{&construct_feature_handle<feature::DualPlatform>, 0}}},
        {0x4531, "MultiPlatform", {{&construct_feature_handle<feature::MultiPlatform>, 1}}},
        {0x4540, "KeyboardInternationalLayouts", {}},
        {0x4600, "Crown", {{&construct_feature_handle<feature::Crown>, 0}}},
        {0x6010, "TouchpadFwItems", {}},
        {0x6011, "TouchpadSwItems", {}},
        {0x6012, "TouchpadWin8FwItems", {}},
        {0x6020, "TapEnable", {}},
        {0x6021, "TapEnableExtended", {}},
        {0x6030, "CursorBallistic", {}},
        {0x6040, "TouchpadResolutionDivider", {}},
        {0x6100, "TouchpadRawXy", {{&construct_feature_handle<feature::TouchpadRawXy>, 0}}},
        {0x6110, "TouchMouseRawTouchPoints", {{&construct_feature_handle<feature::TouchMouseRawTouchPoints>, 0}}},
        {0x6120, "BtTouchMouseSettings", {}},
        {0x6500, "Gestures1", {}},
        {0x6501, "Gestures2", {{&construct_feature_handle<feature::Gestures2>, 0}}},
        {0x8010, "GamingGKeys", {}},
        {0x8020, "GamingMKeys", {}},
        {0x8030, "MacroRecord", {}},
        {0x8040, "BrightnessControl", {{&construct_feature_handle<feature::BrightnessControl>, 1}}},
        {0x8060, "AdjustableReportRate", {{&construct_feature_handle<feature::AdjustableReportRate>, 0}}},
        {0x8061, "ExtendedAdjustableReportRate", {{&construct_feature_handle<feature::ExtendedAdjustableReportRate>, 0}}},
        {0x8070, "ColorLedEffects", {{&construct_feature_handle<feature::ColorLedEffects>, 0}}},
        {0x8071, "RgbEffects", {{&construct_feature_handle<feature::RgbEffects>, 0}}},
        {0x8080, "PerKeyLighting", {}},
        {0x8081, "PerKeyLighting2", {{&construct_feature_handle<feature::PerKeyLighting2>, 0}}},
        {0x8090, "ModeStatus", {{&construct_feature_handle<feature::ModeStatus>, 1}}},
        {0x8100, "OnboardProfiles", {}},
        {0x8110, "MouseButtonFilter", {}},
        {0x8111, "LatencyMonitoring", {}},
        {0x8120, "GamingAttachments", {}},
        {0x8123, "ForceFeedback", {}},
        {0x8300, "Sidetone", {{&construct_feature_handle<feature::Sidetone>, 1}}},
        {0x8310, "Equalizer", {{&construct_feature_handle<feature::Equalizer>, 2}}},
        {0x8320, "HeadsetOut", {}},
    };
    // Returned by reference, so repeated calls copy nothing; the reference holds until static
    // objects are destroyed at exit.
    return rows;
}

// Takes the rows as a parameter instead of reading the static table, so it works on any list of
// descriptors. An empty list gives an empty map. The result owns copies of the rows and does not
// need the vector to stay alive.
FeatureMap build_feature_map(const std::vector<FeatureDescriptor>& rows) {
    FeatureMap map;
    // Reserving up front avoids regrowth while filling. The constant is a capacity hint and not a
    // limit: if it falls behind the table, the map still grows and no row is lost.
    map.reserve(kFeatureTableRows);
    // The last row wins when an id occurs twice: two rows for 0x2201 leave one entry holding the
    // second, whereas a plain insert would keep the first.
    for (const auto& row : rows) map.insert_or_assign(row.id, row);
    return map;
}

const FeatureMap& init_feature_table() {
    // The nested call completes the rows before the map exists, so the rows are also destroyed
    // after it. If building throws, for example on a failed allocation, the static stays
    // uninitialised and the next call tries again.
    static const FeatureMap map = build_feature_map(feature_table_rows());
    return map;
}

// Returns nullptr for an id without a row, such as 0x1B05. A non-null result says only that the id
// is listed: 0x1B03 yields a descriptor with no constructor. The map keeps ownership, so the
// pointer must not be deleted.
const FeatureDescriptor* lookup_feature(std::uint16_t id) {
    // Must stay a reference: a plain auto would copy the whole map, and the pointer returned below
    // would dangle into that local copy.
    const auto& map = init_feature_table();
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace quilmet::hidpp
