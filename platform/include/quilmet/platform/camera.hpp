#pragma once
// What the agent needs of CoreMediaIO to tell whether a camera is in use: the property size and
// data calls on the system object and on its devices. Failures come back as the platform's status
// codes; sizes and counts are in bytes.

#include <cstdint>

namespace quilmet::platform {

using CMIOObjectID = std::uint32_t;
using CMIOObjectPropertySelector = std::uint32_t;
using CMIOObjectPropertyScope = std::uint32_t;
using CMIOObjectPropertyElement = std::uint32_t;
using OSStatus = std::int32_t;

// A four-character code as the platform spells its selectors and scopes.
constexpr std::uint32_t four_char_code(const char (&code)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDevices = four_char_code("dev#");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunningSomewhere = four_char_code("gone");
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = four_char_code("glob");
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMain = 0;

inline constexpr OSStatus kCMIOHardwareNoError = 0;
inline constexpr OSStatus kCMIOHardwareBadObjectError = static_cast<OSStatus>(four_char_code("!obj"));
inline constexpr OSStatus kCMIOHardwareUnknownPropertyError = static_cast<OSStatus>(four_char_code("who?"));
inline constexpr OSStatus kCMIOHardwareBadPropertySizeError = static_cast<OSStatus>(four_char_code("!siz"));

struct CMIOObjectPropertyAddress {
    CMIOObjectPropertySelector selector = 0;
    CMIOObjectPropertyScope scope = 0;
    CMIOObjectPropertyElement element = 0;
};

class Camera {
public:
    virtual ~Camera() = default;

    // CMIOObjectGetPropertyDataSize: the size of the property's data in `data_size`.
    virtual OSStatus get_property_data_size(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                            std::uint32_t qualifier_size, const void* qualifier,
                                            std::uint32_t& data_size) = 0;
    // CMIOObjectGetPropertyData: fills at most `data_size` bytes of `data`; the bytes it reports
    // written come back in `data_used`.
    virtual OSStatus get_property_data(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                       std::uint32_t qualifier_size, const void* qualifier, std::uint32_t data_size,
                                       std::uint32_t& data_used, void* data) = 0;
};

}  // namespace quilmet::platform
