#pragma once
// What the agent needs of Accessibility elements: an application's element, attribute reads with
// typed values, actions and messaging time-outs. Element references are opaque numbers (0 is
// none); every element the area hands out, also inside a read value, is released once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilmet::platform {

using AXUIElementRef = std::uint64_t;
using AXError = std::int32_t;

inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorNoValue = -25212;

// The private `_AXUIElementGetWindow`, looked up by name in the default symbol scope.
using AXUIElementGetWindowFn = AXError (*)(AXUIElementRef element, std::uint32_t* window);

// A value of a type the agent does not read.
struct AxOther {
    friend bool operator==(const AxOther&, const AxOther&) = default;
};
struct AxElement {
    AXUIElementRef ref = 0;  // owned by the reader
    friend bool operator==(const AxElement&, const AxElement&) = default;
};

// An attribute value: an element, a string, a number, a boolean, an array, or something else.
struct AxValue {
    std::variant<AxElement, std::string, std::int64_t, bool, std::vector<AxValue>, AxOther> value;
};

struct AxCopyResult {
    AXError error = kAXErrorNoValue;
    std::optional<AxValue> value;  // absent: no value (NULL)
};

class AxElements {
public:
    virtual ~AxElements() = default;
    // AXUIElementCreateApplication.
    virtual AXUIElementRef create_application(std::int32_t pid) = 0;
    // AXUIElementCopyAttributeValue.
    virtual AxCopyResult copy_attribute_value(AXUIElementRef element, std::string_view attribute) = 0;
    // AXUIElementPerformAction.
    virtual AXError perform_action(AXUIElementRef element, std::string_view action) = 0;
    // AXUIElementSetMessagingTimeout, in seconds.
    virtual AXError set_messaging_timeout(AXUIElementRef element, float seconds) = 0;
    // CFRetain: the same reference, to be released once more.
    virtual AXUIElementRef retain(AXUIElementRef element) = 0;
    virtual void release(AXUIElementRef element) = 0;
};

}  // namespace quilmet::platform
