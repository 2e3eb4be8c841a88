/*
 * Simulates the application object, its status bar, images and menus as tables keyed by reference
 * numbers. Callers build menus and items through those numbers, and a setter given an unknown item
 * or image changes nothing. When an applications simulator is present, menu items are made there
 * as well and their key equivalents are kept in step. Clicks and session notifications are queued
 * on the main queue, not carried out in the caller. run() either serves that queue on the
 * process's main thread or just waits, and stop() ends it in the matching way.
 */
#include "quilmet/platform/sim/appkit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quilmet::platform::sim {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Each byte is widened before the shift; a plain byte would become a signed int, and 0x80 or
    // more shifted by 24 would not fit it. Bytes 00 00 01 00 give 256. The caller makes sure that
    // four bytes exist from `at` on.
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The signature and a header chunk of the right length with a size, depth and colour type PNG
// allows: enough to tell data that would decode from data that would not.
std::optional<SimImage> read_png_header(std::span<const std::uint8_t> bytes) {
    // Signature (8), chunk length and type (8) and header data (13) make 29 bytes. The highest
    // index read below is 25, so this one check covers all the reads.
    if (bytes.size() < 8 + 8 + 13) return std::nullopt;
    if (!std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) return std::nullopt;
    if (big_endian_32(bytes, 8) != 13) return std::nullopt;
    if (bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' || bytes[15] != 'R') return std::nullopt;
    SimImage image;
    image.byte_count = bytes.size();
    // The header data starts at byte 16: four bytes of width, four of height, then one each for
    // bit depth at 24 and colour type at 25.
    image.pixel_width = big_endian_32(bytes, 16);
    image.pixel_height = big_endian_32(bytes, 20);
    image.bit_depth = bytes[24];
    image.color_type = bytes[25];
    if (image.pixel_width == 0 || image.pixel_height == 0) return std::nullopt;
    // Grey, RGB, palette, grey with alpha and RGB with alpha; 1 and 5 are not colour types in PNG.
    switch (image.color_type) {
        case 0:
        case 2:
        case 3:
        case 4:
        case 6:
            break;
        default:
            return std::nullopt;
    }
    // The drawing size starts as the pixel size. set_image_size later changes only this pair, so a
    // 36 by 36 pixel image can be shown at 18 by 18.
    image.width = image.pixel_width;
    image.height = image.pixel_height;
    return image;
}

}  // namespace

SimAppKit::SimAppKit(std::shared_ptr<SimApplications> applications, std::shared_ptr<SimDispatch> dispatch,
                     std::shared_ptr<SimWorkspace> workspace)
    : applications_(std::move(applications)),
      dispatch_(std::move(dispatch)),
      workspace_(std::move(workspace)) {}

void SimAppKit::stop() {
    calls_.record("sim.stop");
    // In this mode run() is inside the queue's serve(), so the queue has to be stopped; the flag
    // below would wake nobody.
    if (dispatch_ && dispatch_->main_thread_mode() == SimMainThread::ProcessMain) {
        dispatch_->sim_run_loop_queue()->stop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The flag stays set until a run takes it, so a stop that comes before run() makes that
        // run return at once. Two stops before a run count as one.
        stop_requested_ = true;
    }
    stopped_cv_.notify_all();
}

void SimAppKit::run_until_idle() {
    auto queue = dispatch_ ? dispatch_->main_queue() : nullptr;
    // Without a main queue nothing could post the stop, and run() would wait with nothing to end
    // it.
    if (!queue) return;
    // Posted behind every job so far; jobs those post queue behind it and run at the next run.
    queue->async([this] { stop(); });
    run();
}

void SimAppKit::set_status_items_have_buttons(bool have) {
    std::lock_guard lock(mutex_);
    // Read when a status item is made, so items that exist already keep what they have.
    buttons_ = have;
}

void SimAppKit::set_system_symbol_available(const std::string& name, bool available) {
    std::lock_guard lock(mutex_);
    // Only missing names are stored, so a symbol no test mentioned counts as available.
    if (available) {
        absent_symbols_.erase(name);
    } else {
        absent_symbols_.insert(name);
    }
}

std::optional<MenuItemRef> SimAppKit::find_action(MenuRef menu, std::string_view selector, int depth) const {
    auto it = menus_.find(menu);
    // The caller holds mutex_. The depth limit ends the search when a submenu leads back to its
    // own menu: depths 0 to 8 are searched, nine levels in all.
    if (it == menus_.end() || depth > 8) return std::nullopt;
    for (auto ref : it->second.items) {
        // at() finds the item because add_item accepts only references that are in items_, and
        // nothing here removes one.
        const auto& item = items_.at(ref);
        if (!item.separator && item.action == selector) return ref;
        // Depth first: a submenu is searched before the items that follow its parent, so the
        // topmost match in menu order wins.
        if (item.submenu != 0) {
            if (auto found = find_action(item.submenu, selector, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

bool SimAppKit::click(std::string_view selector) {
    calls_.record("sim.click", std::string(selector));
    std::shared_ptr<ActionTarget> target;
    MenuItemRef sender = 0;
    {
        std::lock_guard lock(mutex_);
        // Status items are tried in the order they were made, and the first match decides even if
        // its target is gone. The main menu is not searched.
        for (auto ref : status_order_) {
            auto found = find_action(status_items_.at(ref).menu, selector, 0);
            if (!found) continue;
            // Turns the weak target into a shared one, null if the object is gone. The queued job
            // then keeps the target alive until it has run.
            target = items_.at(*found).target.lock();
            sender = *found;
            break;
        }
    }
    auto queue = dispatch_ ? dispatch_->main_queue() : nullptr;
    if (!target || !queue) return false;
    // Queued after mutex_ is released, and the action runs later on the main queue, so it can call
    // back into this object. True means queued, not performed.
    queue->async([target, sender, name = std::string(selector)] { target->perform(name, sender); });
    return true;
}

void SimAppKit::post_session_notification(std::string_view name) {
    calls_.record("sim.session_notification", std::string(name));
    auto queue = dispatch_ ? dispatch_->main_queue() : nullptr;
    if (!queue || !workspace_) return;
    // The name is copied into the job, since the caller's view may be gone when the job runs. The
    // shared workspace pointer keeps the workspace alive until then.
    queue->async(
        [workspace = workspace_, name = std::string(name)] { workspace->post_workspace_notification(name); });
}

std::optional<ActivationPolicy> SimAppKit::activation_policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

bool SimAppKit::finished_launching() const {
    std::lock_guard lock(mutex_);
    return finished_launching_;
}

std::size_t SimAppKit::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<StatusItemRef> SimAppKit::status_items() const {
    std::lock_guard lock(mutex_);
    return status_order_;
}

std::optional<SimStatusItem> SimAppKit::status_item(StatusItemRef item) const {
    std::lock_guard lock(mutex_);
    auto it = status_items_.find(item);
    if (it == status_items_.end()) return std::nullopt;
    return it->second;
}

std::optional<SimStatusButton> SimAppKit::button(StatusButtonRef button) const {
    std::lock_guard lock(mutex_);
    auto it = buttons_by_ref_.find(button);
    if (it == buttons_by_ref_.end()) return std::nullopt;
    return it->second;
}

std::optional<SimImage> SimAppKit::image(ImageRef image) const {
    std::lock_guard lock(mutex_);
    auto it = images_.find(image);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

std::optional<SimMenu> SimAppKit::menu(MenuRef menu) const {
    std::lock_guard lock(mutex_);
    auto it = menus_.find(menu);
    if (it == menus_.end()) return std::nullopt;
    return it->second;
}

std::optional<SimMenuItem> SimAppKit::item(MenuItemRef item) const {
    std::optional<SimMenuItem> found;
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(item);
        if (it == items_.end()) return std::nullopt;
        found = it->second;
    }
    // The applications simulator has the last word on key and mask, so a change made there
    // directly shows up here. It is asked with mutex_ free, so the two objects' locks are never
    // nested in this call.
    if (applications_) {
        found->key_equivalent = applications_->menu_item_key_equivalent(item);
        found->modifier_mask = applications_->menu_item_key_equivalent_modifier_mask(item);
    }
    return found;
}

bool SimAppKit::set_activation_policy(ActivationPolicy policy) {
    calls_.record("NSApplication.setActivationPolicy", std::to_string(static_cast<std::int64_t>(policy)));
    // A refused change leaves the earlier policy in place, or none if none was set.
    if (calls_.take_failure("NSApplication.setActivationPolicy")) return false;
    std::lock_guard lock(mutex_);
    policy_ = policy;
    return true;
}

void SimAppKit::finish_launching() {
    calls_.record("NSApplication.finishLaunching");
    std::lock_guard lock(mutex_);
    finished_launching_ = true;
}

void SimAppKit::run() {
    calls_.record("NSApplication.run");
    {
        std::lock_guard lock(mutex_);
        // Counted before the loop blocks, so another thread can see through runs() that a run has
        // begun.
        ++runs_;
    }
    if (dispatch_ && dispatch_->main_thread_mode() == SimMainThread::ProcessMain) {
        // Jobs run on the calling thread here, and the call returns once stop() has stopped the
        // queue.
        dispatch_->sim_run_loop_queue()->serve();
        return;
    }
    // The main queue's own thread serves it; the loop only waits to be stopped.
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a stop requested just before this line is not
    // missed. Waiting frees mutex_, and jobs on the queue's thread can go on using this object.
    stopped_cv_.wait(lock, [&] { return stop_requested_; });
    // Used up by this run, so the next one waits for a stop of its own.
    stop_requested_ = false;
}

MenuRef SimAppKit::main_menu() {
    calls_.record("NSApplication.mainMenu");
    std::lock_guard lock(mutex_);
    return main_menu_;
}

void SimAppKit::set_main_menu(MenuRef menu) {
    calls_.record("NSApplication.setMainMenu", fmt::format("{:#x}", menu));
    std::lock_guard lock(mutex_);
    main_menu_ = menu;
}

StatusItemRef SimAppKit::status_item_with_length(double length) {
    calls_.record("NSStatusBar.statusItemWithLength", fmt::format("{}", length));
    std::lock_guard lock(mutex_);
    // One counter numbers status items, buttons, images and menus, so none of these share a
    // number. An item with a button takes two in a row: item 7 would get button 8.
    const auto ref = next_ref_++;
    SimStatusItem item;
    item.length = length;
    if (buttons_) {
        item.button = next_ref_++;
        buttons_by_ref_[item.button] = {};
    }
    status_items_[ref] = item;
    status_order_.push_back(ref);
    return ref;
}

StatusButtonRef SimAppKit::status_item_button(StatusItemRef item) {
    std::lock_guard lock(mutex_);
    auto it = status_items_.find(item);
    // Zero stands for no such status item.
    return it == status_items_.end() ? 0 : it->second.button;
}

void SimAppKit::set_status_item_menu(StatusItemRef item, MenuRef menu) {
    calls_.record("NSStatusItem.setMenu", fmt::format("{:#x}", menu));
    std::lock_guard lock(mutex_);
    if (auto it = status_items_.find(item); it != status_items_.end()) it->second.menu = menu;
}

void SimAppKit::set_button_image(StatusButtonRef button, ImageRef image) {
    calls_.record("NSStatusBarButton.setImage", fmt::format("{:#x}", image));
    std::lock_guard lock(mutex_);
    if (auto it = buttons_by_ref_.find(button); it != buttons_by_ref_.end()) it->second.image = image;
}

void SimAppKit::set_button_title(StatusButtonRef button, std::string_view title) {
    calls_.record("NSStatusBarButton.setTitle", std::string(title));
    std::lock_guard lock(mutex_);
    if (auto it = buttons_by_ref_.find(button); it != buttons_by_ref_.end())
        it->second.title = std::string(title);
}

ImageRef SimAppKit::image_with_data(std::span<const std::uint8_t> bytes) {
    calls_.record("NSImage.initWithData", std::to_string(bytes.size()));
    // Parsed before the lock, as it touches only the given bytes. Data that fails the header check
    // gives 0 and uses up no number.
    auto image = read_png_header(bytes);
    if (!image) return 0;
    std::lock_guard lock(mutex_);
    const auto ref = next_ref_++;
    images_[ref] = *image;
    return ref;
}

ImageRef SimAppKit::image_with_system_symbol_name(std::string_view name,
                                                  std::string_view accessibility_description) {
    calls_.record("NSImage.imageWithSystemSymbolName", fmt::format("{} {}", name, accessibility_description));
    std::lock_guard lock(mutex_);
    // An absent symbol gives 0, as undecodable data does in image_with_data, so callers can test
    // both the same way.
    if (absent_symbols_.find(name) != absent_symbols_.end()) return 0;
    SimImage image;
    image.symbol_name = std::string(name);
    image.accessibility_description = std::string(accessibility_description);
    const auto ref = next_ref_++;
    images_[ref] = std::move(image);
    return ref;
}

void SimAppKit::set_image_size(ImageRef image, double width, double height) {
    std::lock_guard lock(mutex_);
    if (auto it = images_.find(image); it != images_.end()) {
        it->second.width = width;
        it->second.height = height;
    }
}

void SimAppKit::set_image_template(ImageRef image, bool is_template) {
    std::lock_guard lock(mutex_);
    if (auto it = images_.find(image); it != images_.end()) it->second.is_template = is_template;
}

MenuRef SimAppKit::create_menu() {
    calls_.record("NSMenu.new");
    std::lock_guard lock(mutex_);
    const auto ref = next_ref_++;
    menus_[ref] = {};
    return ref;
}

void SimAppKit::set_autoenables_items(MenuRef menu, bool autoenables) {
    std::lock_guard lock(mutex_);
    if (auto it = menus_.find(menu); it != menus_.end()) it->second.autoenables_items = autoenables;
}

void SimAppKit::add_item(MenuRef menu, MenuItemRef item) {
    std::lock_guard lock(mutex_);
    auto it = menus_.find(menu);
    // Both references must be known, which keeps the at() lookup in find_action valid. Items stay
    // in the order they were added, and that is also the search order of a click.
    if (it != menus_.end() && items_.contains(item)) it->second.items.push_back(item);
}

MenuItemRef SimAppKit::new_item(SimMenuItem item) {
    MenuItemRef ref = 0;
    if (applications_) {
        // The number comes from the applications simulator, so both objects know the item by the
        // same reference. This happens before the lock and before `item` is moved into the table.
        ref = applications_->make_menu_item(item.key_equivalent, item.modifier_mask);
    }
    std::lock_guard lock(mutex_);
    // Without an applications simulator, or if it gave 0, the local counter supplies the number.
    if (ref == 0) ref = next_ref_++;
    items_[ref] = std::move(item);
    return ref;
}

MenuItemRef SimAppKit::separator_item() {
    SimMenuItem item;
    item.separator = true;
    // Takes the same path as a normal item, so a separator also gets its reference from the
    // applications simulator when there is one.
    return new_item(std::move(item));
}

MenuItemRef SimAppKit::create_menu_item(std::string_view title, std::string_view action,
                                        std::string_view key_equivalent) {
    calls_.record("NSMenuItem.initWithTitle", fmt::format("{}|{}|{}", title, action, key_equivalent));
    SimMenuItem item;
    item.title = std::string(title);
    item.action = std::string(action);
    item.key_equivalent = std::string(key_equivalent);
    // As in AppKit, a new item's key goes with Command: "q" means Command-Q until the mask is
    // changed.
    item.modifier_mask = NSEventModifierFlagCommand;
    return new_item(std::move(item));
}

void SimAppKit::set_item_target(MenuItemRef item, std::weak_ptr<ActionTarget> target) {
    std::lock_guard lock(mutex_);
    // Held weakly, so a menu item does not keep its target alive; once the target is gone, click()
    // on this item returns false.
    if (auto it = items_.find(item); it != items_.end()) it->second.target = std::move(target);
}

void SimAppKit::set_item_image(MenuItemRef item, ImageRef image) {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(item); it != items_.end()) it->second.image = image;
}

void SimAppKit::set_item_key_equivalent(MenuItemRef item, std::string_view key) {
    std::uint64_t mask = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(item);
        if (it == items_.end()) return;
        it->second.key_equivalent = std::string(key);
        // The other simulator takes key and mask together, so the current mask goes along. An item
        // with "q" and Command that is given "w" is passed on as "w" with Command.
        mask = it->second.modifier_mask;
    }
    // Called after the lock is dropped, on a copied mask, so mutex_ is not held while the other
    // object does its work.
    if (applications_) applications_->set_menu_item_key_equivalent(item, std::string(key), mask);
}

void SimAppKit::set_item_key_equivalent_modifier_mask(MenuItemRef item, std::uint64_t mask) {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(item);
        if (it == items_.end()) return;
        it->second.modifier_mask = mask;
        // The reverse of the key setter: the new mask is sent with the key already stored, so the
        // order in which the two are set does not matter.
        key = it->second.key_equivalent;
    }
    if (applications_) applications_->set_menu_item_key_equivalent(item, std::move(key), mask);
}

void SimAppKit::set_item_hidden(MenuItemRef item, bool hidden) {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(item); it != items_.end()) it->second.hidden = hidden;
}

void SimAppKit::set_item_submenu(MenuItemRef item, MenuRef submenu) {
    std::lock_guard lock(mutex_);
    // The submenu is not checked here. find_action takes 0 as no submenu and finds nothing in an
    // unknown one, so a submenu can be attached before or after it is filled.
    if (auto it = items_.find(item); it != items_.end()) it->second.submenu = submenu;
}

}  // namespace quilmet::platform::sim
