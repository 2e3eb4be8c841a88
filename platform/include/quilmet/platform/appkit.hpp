#pragma once
// What the agent needs of AppKit for its own user interface: the shared application (activation
// policy, launch, its run loop), the system status bar's items with their buttons, menus and menu
// items with target and action, and images made from PNG data or from the system's symbols.
// References are opaque numbers (0 is none) that stay valid for the life of the process; menu items
// share their references with the applications area, which reads their key equivalents back.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quilmet/platform/applications.hpp"

namespace quilmet::platform {

using StatusItemRef = std::uint64_t;    // NSStatusItem
using StatusButtonRef = std::uint64_t;  // NSStatusBarButton
using MenuRef = std::uint64_t;          // NSMenu
using ImageRef = std::uint64_t;         // NSImage

// NSApplicationActivationPolicy.
enum class ActivationPolicy : std::int64_t { Regular = 0, Accessory = 1, Prohibited = 2 };

// NSVariableStatusItemLength.
inline constexpr double NSVariableStatusItemLength = -1.0;

// The receiver of a menu item's action, as an Objective-C target: the selector names the method
// ("openSettings:"); the sender is the item.
class ActionTarget {
  public:
    virtual ~ActionTarget() = default;
    virtual void perform(std::string_view selector, MenuItemRef sender) = 0;
};

class AppKit {
  public:
    virtual ~AppKit() = default;

    // --- the shared application (NSApplication sharedApplication)
    // setActivationPolicy:; false when the policy was refused.
    virtual bool set_activation_policy(ActivationPolicy policy) = 0;
    virtual void finish_launching() = 0;
    // run: serves events and the main dispatch queue on the calling (main) thread until the loop
    // is stopped; it does not return otherwise.
    virtual void run() = 0;
    // mainMenu (0 when there is none) and setMainMenu:.
    virtual MenuRef main_menu() = 0;
    virtual void set_main_menu(MenuRef menu) = 0;

    // --- the system status bar (NSStatusBar systemStatusBar)
    // statusItemWithLength:.
    virtual StatusItemRef status_item_with_length(double length) = 0;
    // The item's button, 0 when it has none.
    virtual StatusButtonRef status_item_button(StatusItemRef item) = 0;
    virtual void set_status_item_menu(StatusItemRef item, MenuRef menu) = 0;
    virtual void set_button_image(StatusButtonRef button, ImageRef image) = 0;
    virtual void set_button_title(StatusButtonRef button, std::string_view title) = 0;

    // --- images
    // initWithData: over the bytes; 0 when they give no image.
    virtual ImageRef image_with_data(std::span<const std::uint8_t> bytes) = 0;
    // imageWithSystemSymbolName:accessibilityDescription:; 0 when the system has no such symbol.
    virtual ImageRef image_with_system_symbol_name(std::string_view name,
                                                   std::string_view accessibility_description) = 0;
    // setSize: in points, and setTemplate:.
    virtual void set_image_size(ImageRef image, double width, double height) = 0;
    virtual void set_image_template(ImageRef image, bool is_template) = 0;

    // --- menus and items
    virtual MenuRef create_menu() = 0;
    virtual void set_autoenables_items(MenuRef menu, bool autoenables) = 0;
    virtual void add_item(MenuRef menu, MenuItemRef item) = 0;
    // NSMenuItem separatorItem.
    virtual MenuItemRef separator_item() = 0;
    // initWithTitle:action:keyEquivalent:; an empty action is none. The modifier mask starts as
    // Command.
    virtual MenuItemRef create_menu_item(std::string_view title, std::string_view action,
                                         std::string_view key_equivalent) = 0;
    // setTarget:, which does not keep the target alive.
    virtual void set_item_target(MenuItemRef item, std::weak_ptr<ActionTarget> target) = 0;
    virtual void set_item_image(MenuItemRef item, ImageRef image) = 0;
    virtual void set_item_key_equivalent(MenuItemRef item, std::string_view key) = 0;
    virtual void set_item_key_equivalent_modifier_mask(MenuItemRef item, std::uint64_t mask) = 0;
    virtual void set_item_hidden(MenuItemRef item, bool hidden) = 0;
    virtual void set_item_submenu(MenuItemRef item, MenuRef submenu) = 0;
};

}  // namespace quilmet::platform
