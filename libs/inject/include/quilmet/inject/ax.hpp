#pragma once
// Small helpers over Accessibility elements, shared by the menu search and browser navigation:
// owned element references, a string attribute as text, and a walk over an element's children.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/platform/accessibility_elements.hpp"

namespace quilmet::inject {

// Releases every element inside a read value.
void release_ax_value(platform::AxElements& ax, platform::AxValue& value);

// One owned element reference, released when the owner goes.
class AxElementRef {
public:
    AxElementRef() = default;
    AxElementRef(platform::AxElements* ax, platform::AXUIElementRef ref) : ax_(ax), ref_(ref) {}
    AxElementRef(AxElementRef&& o) noexcept : ax_(o.ax_), ref_(std::exchange(o.ref_, 0)) {}
    AxElementRef& operator=(AxElementRef&& o) noexcept {
        if (this != &o) {
            reset();
            ax_ = o.ax_;
            ref_ = std::exchange(o.ref_, 0);
        }
        return *this;
    }
    ~AxElementRef() { reset(); }

    platform::AXUIElementRef get() const { return ref_; }
    explicit operator bool() const { return ref_ != 0; }
    // Hands the reference to the caller, who releases it.
    platform::AXUIElementRef release() { return std::exchange(ref_, 0); }
    void reset() {
        if (ref_ != 0 && ax_ != nullptr) ax_->release(ref_);
        ref_ = 0;
    }

private:
    platform::AxElements* ax_ = nullptr;
    platform::AXUIElementRef ref_ = 0;
};

// The element's "AXChildren" in order; what is not taken is released with the walk.
class AxChildren {
public:
    AxChildren() = default;
    AxChildren(platform::AxElements* ax, std::vector<platform::AxValue> children)
        : ax_(ax), children_(std::move(children)) {}
    AxChildren(AxChildren&&) noexcept = default;
    AxChildren& operator=(AxChildren&&) noexcept = default;
    ~AxChildren() { release_all(); }

    std::size_t size() const { return children_.size(); }
    // Child i as an owned element, or empty when it is not an element.
    AxElementRef take(std::size_t i);
    void release_all();

private:
    platform::AxElements* ax_ = nullptr;
    std::vector<platform::AxValue> children_;
};

// A string attribute's text; none on an error, no value or another type. The value read is released.
std::optional<std::string> copy_ax_string_attribute(platform::AxElements& ax, platform::AXUIElementRef element,
                                                    std::string_view attribute);
// An element attribute ("AXFocusedWindow") as an owned element; empty on an error, no value or
// another type.
AxElementRef copy_ax_element_attribute(platform::AxElements& ax, platform::AXUIElementRef element,
                                       std::string_view attribute);
// An empty walk on an error, no value or a value that is not an array.
AxChildren copy_ax_children(platform::AxElements& ax, platform::AXUIElementRef element);
inline void release_ax_element(AxChildren& children) { children.release_all(); }

}  // namespace quilmet::inject
