/*
 * Reads Accessibility attributes as text, one element or a child list, and keeps track of who must
 * release the element references that come back. A reference that changes hands leaves 0 behind,
 * and release_ax_value skips 0, so cleanup can run over a partly emptied value.
 */
#include "quilmet/inject/ax.hpp"

namespace quilmet::inject {

void release_ax_value(platform::AxElements& ax, platform::AxValue& value) {
    if (auto* element = std::get_if<platform::AxElement>(&value.value)) {
        if (element->ref != 0) ax.release(std::exchange(element->ref, 0));
    } else if (auto* list = std::get_if<std::vector<platform::AxValue>>(&value.value)) {
        // Lists can nest, so each entry goes through the same release.
        for (auto& v : *list) release_ax_value(ax, v);
    }
}

AxElementRef AxChildren::take(std::size_t i) {
    // An index past the end throws; an entry that is not an element gives an empty result and
    // stays in the list.
    auto* element = std::get_if<platform::AxElement>(&children_.at(i).value);
    if (element == nullptr) return {};
    return AxElementRef(ax_, std::exchange(element->ref, 0));
}

void AxChildren::release_all() {
    if (ax_ != nullptr) {
        for (auto& child : children_) release_ax_value(*ax_, child);
    }
    children_.clear();
}

std::optional<std::string> copy_ax_string_attribute(platform::AxElements& ax, platform::AXUIElementRef element,
                                                    std::string_view attribute) {
    auto read = ax.copy_attribute_value(element, attribute);
    if (!read.value) return std::nullopt;
    std::optional<std::string> text;
    if (read.error == platform::kAXErrorSuccess) {
        if (auto* s = std::get_if<std::string>(&read.value->value)) text = std::move(*s);
    }
    // Runs on a failed read or an unexpected type too, since the value may still hold references.
    release_ax_value(ax, *read.value);
    return text;
}

AxElementRef copy_ax_element_attribute(platform::AxElements& ax, platform::AXUIElementRef element,
                                       std::string_view attribute) {
    auto read = ax.copy_attribute_value(element, attribute);
    if (!read.value) return {};
    AxElementRef owned;
    if (auto* value = std::get_if<platform::AxElement>(&read.value->value)) {
        // Taken out before the release below, which would otherwise drop the reference being
        // returned.
        owned = AxElementRef(&ax, std::exchange(value->ref, 0));
    }
    release_ax_value(ax, *read.value);
    // A reference delivered along with an error is given up here, not returned.
    if (read.error != platform::kAXErrorSuccess) owned.reset();
    return owned;
}

AxChildren copy_ax_children(platform::AxElements& ax, platform::AXUIElementRef element) {
    auto read = ax.copy_attribute_value(element, "AXChildren");
    if (!read.value) return {};
    auto* list = std::get_if<std::vector<platform::AxValue>>(&read.value->value);
    if (read.error != platform::kAXErrorSuccess || list == nullptr) {
        release_ax_value(ax, *read.value);
        return {};
    }
    // The list's references move to the result, so nothing is released here.
    return AxChildren(&ax, std::move(*list));
}

}  // namespace quilmet::inject
