#pragma once
// The stand-in AppKit area: an application whose run serves the dispatch stand-in's main queue on
// the calling thread until stopped (process-main mode; in own-thread mode it waits for the stop
// while that queue's thread serves), a status bar whose items have a button unless a test says
// otherwise, images that "decode" when the bytes start with the PNG signature and a well-formed
// header chunk, system symbols that are all present except those a test removes, and menus and
// items that tests read back. Menu items are made in the applications stand-in, so their key
// equivalents read back there too. click(selector) runs the target of the status menu's item with
// that action on the main queue; the session notifications are posted there as well.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quilmet/platform/appkit.hpp"
#include "quilmet/platform/sim/applications.hpp"
#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/workspace.hpp"

namespace quilmet::platform::sim {

struct SimImage {
    std::size_t byte_count = 0;  // of the data it was made from
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;  // PNG colour type: 6 RGBA, 4 grey with alpha
    std::string symbol_name;      // a system symbol's name, else empty
    std::string accessibility_description;
    double width = 0;  // points
    double height = 0;
    bool is_template = false;
};

struct SimMenuItem {
    bool separator = false;
    std::string title;
    std::string action;  // empty: none
    std::string key_equivalent;
    std::uint64_t modifier_mask = 0;
    std::weak_ptr<ActionTarget> target;
    ImageRef image = 0;
    bool hidden = false;
    MenuRef submenu = 0;
};

struct SimMenu {
    bool autoenables_items = true;
    std::vector<MenuItemRef> items;
};

struct SimStatusItem {
    double length = 0;
    StatusButtonRef button = 0;  // 0: none
    MenuRef menu = 0;
};

struct SimStatusButton {
    ImageRef image = 0;
    std::optional<std::string> title;
};

class SimAppKit final : public AppKit {
  public:
    SimAppKit(std::shared_ptr<SimApplications> applications, std::shared_ptr<SimDispatch> dispatch,
              std::shared_ptr<SimWorkspace> workspace);

    // --- test controls
    // Makes run() return (thread-safe; a stop before run() holds for it).
    void stop();
    // Runs every main-queue job posted so far (and those they post before the stop), then returns.
    void run_until_idle();
    // Status items made from now on have no button.
    void set_status_items_have_buttons(bool have);
    void set_system_symbol_available(const std::string& name, bool available);
    // Posts a job on the main queue that runs the target of the status menu's item (searched through
    // every status item's menu and its submenus) whose action is `selector`. False when no such item
    // with a live target exists.
    bool click(std::string_view selector);
    // Posts a job on the main queue that delivers the workspace notification to its observers.
    void post_session_notification(std::string_view name);

    // --- read-back
    std::optional<ActivationPolicy> activation_policy() const;
    bool finished_launching() const;
    std::size_t runs() const;
    std::vector<StatusItemRef> status_items() const;
    std::optional<SimStatusItem> status_item(StatusItemRef item) const;
    std::optional<SimStatusButton> button(StatusButtonRef button) const;
    std::optional<SimImage> image(ImageRef image) const;
    std::optional<SimMenu> menu(MenuRef menu) const;
    // Key equivalent and mask as the applications stand-in reads them back.
    std::optional<SimMenuItem> item(MenuItemRef item) const;
    CallLog& calls() { return calls_; }

    // --- AppKit
    bool set_activation_policy(ActivationPolicy policy) override;
    void finish_launching() override;
    void run() override;
    MenuRef main_menu() override;
    void set_main_menu(MenuRef menu) override;
    StatusItemRef status_item_with_length(double length) override;
    StatusButtonRef status_item_button(StatusItemRef item) override;
    void set_status_item_menu(StatusItemRef item, MenuRef menu) override;
    void set_button_image(StatusButtonRef button, ImageRef image) override;
    void set_button_title(StatusButtonRef button, std::string_view title) override;
    ImageRef image_with_data(std::span<const std::uint8_t> bytes) override;
    ImageRef image_with_system_symbol_name(std::string_view name,
                                           std::string_view accessibility_description) override;
    void set_image_size(ImageRef image, double width, double height) override;
    void set_image_template(ImageRef image, bool is_template) override;
    MenuRef create_menu() override;
    void set_autoenables_items(MenuRef menu, bool autoenables) override;
    void add_item(MenuRef menu, MenuItemRef item) override;
    MenuItemRef separator_item() override;
    MenuItemRef create_menu_item(std::string_view title, std::string_view action,
                                 std::string_view key_equivalent) override;
    void set_item_target(MenuItemRef item, std::weak_ptr<ActionTarget> target) override;
    void set_item_image(MenuItemRef item, ImageRef image) override;
    void set_item_key_equivalent(MenuItemRef item, std::string_view key) override;
    void set_item_key_equivalent_modifier_mask(MenuItemRef item, std::uint64_t mask) override;
    void set_item_hidden(MenuItemRef item, bool hidden) override;
    void set_item_submenu(MenuItemRef item, MenuRef submenu) override;

  private:
    MenuItemRef new_item(SimMenuItem item);
    std::optional<MenuItemRef> find_action(MenuRef menu, std::string_view selector, int depth) const;

    std::shared_ptr<SimApplications> applications_;
    std::shared_ptr<SimDispatch> dispatch_;
    std::shared_ptr<SimWorkspace> workspace_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stop_requested_ = false;  // own-thread mode
    std::optional<ActivationPolicy> policy_;
    bool finished_launching_ = false;
    std::size_t runs_ = 0;
    bool buttons_ = true;
    std::set<std::string, std::less<>> absent_symbols_;
    std::uint64_t next_ref_ = 0x5000'0000;
    MenuRef main_menu_ = 0;
    std::vector<StatusItemRef> status_order_;
    std::map<StatusItemRef, SimStatusItem> status_items_;
    std::map<StatusButtonRef, SimStatusButton> buttons_by_ref_;
    std::map<ImageRef, SimImage> images_;
    std::map<MenuRef, SimMenu> menus_;
    std::map<MenuItemRef, SimMenuItem> items_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
