// The AppKit stand-in: its run serves the main queue on the calling thread, images decode only from
// PNG data, and a click reaches the item's target on the main thread.

#include "quilmet/platform/sim/appkit.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quilmet::platform::sim {
namespace {

// Members are built in the order they are declared, so appkit, which takes the other three, has to
// come last.
struct AppKitFixture : ::testing::Test {
    std::shared_ptr<SimApplications> applications = std::make_shared<SimApplications>();
    std::shared_ptr<SimDispatch> dispatch = std::make_shared<SimDispatch>(SimMainThread::ProcessMain);
    std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
    SimAppKit appkit{applications, dispatch, workspace};
};

TEST_F(AppKitFixture, RunServesJobsPostedBeforeItOnTheCallingMainThread) {
    std::vector<int> order;
    std::vector<bool> on_main;
    auto queue = dispatch->main_queue();
    // Posted from another thread before the loop runs: they wait for it.
    std::thread([&] {
        // Both jobs come from this one thread, which fixes their order as 1, then 2.
        EXPECT_FALSE(dispatch->is_main_thread());
        queue->async([&] {
            order.push_back(1);
            on_main.push_back(dispatch->is_main_thread());
        });
        queue->async([&] {
            order.push_back(2);
            on_main.push_back(dispatch->is_main_thread());
        });
    }).join();
    // The join means both jobs are already posted, so an empty order shows that async only queues
    // them. It also lets this thread read the vectors without a race.
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(dispatch->is_main_thread());
    appkit.run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(on_main, (std::vector<bool>{true, true}));
    EXPECT_EQ(appkit.runs(), 1u);

    // A stop posted by a job ends the run; what was queued behind the stop waits for the next run.
    queue->async([&] { appkit.stop(); });
    queue->async([&] { order.push_back(3); });
    appkit.run();
    EXPECT_EQ(order.size(), 2u);
    // The earlier stop is used up and does not end this run, so the job left behind it is served.
    appkit.run_until_idle();
    EXPECT_EQ(order.back(), 3);
}

TEST_F(AppKitFixture, ImagesDecodeOnlyFromPngSignatureAndHeader) {
    // 8-byte signature, IHDR of 13 bytes: 36 x 36, depth 8, colour type 6, then a CRC.
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,  0, 0,
                                     13,   'I', 'H', 'D', 'R',  0,    0,    0,    36, 0, 0,
                                     0,    36,  8,   6,   0,    0,    0,    0,    0,  0, 0};
    auto ref = appkit.image_with_data(png);
    // An assertion, because the image looked up by this ref is dereferenced below.
    ASSERT_NE(ref, 0u);
    auto image = appkit.image(ref);
    EXPECT_EQ(image->pixel_width, 36u);
    EXPECT_EQ(image->color_type, 6);

    auto bad_signature = png;
    // Each variant spoils one thing in a valid header. Offset 1 is the 'P' of the signature.
    bad_signature[1] = 'Q';
    auto no_header = png;
    // Offset 12 is the 'I' of IHDR, after the signature and the four length bytes.
    no_header[12] = 'X';
    auto zero_width = png;
    // The width is big-endian at offsets 16 to 19, so clearing byte 19 turns 36 into 0.
    zero_width[19] = 0;
    // The last case keeps 20 bytes, which end right after the width and before the height.
    for (const auto& bytes :
         {bad_signature, no_header, zero_width, std::vector<std::uint8_t>(png.begin(), png.begin() + 20)}) {
        EXPECT_EQ(appkit.image_with_data(bytes), 0u);
    }

    EXPECT_NE(appkit.image_with_system_symbol_name("xmark.square", "Quit"), 0u);
    appkit.set_system_symbol_available("xmark.square", false);
    EXPECT_EQ(appkit.image_with_system_symbol_name("xmark.square", "Quit"), 0u);
}

// Notes each selector it is sent and whether that happened on the main thread. dispatch has to be
// set before the first perform, which dereferences it.
struct RecordingTarget : ActionTarget {
    std::vector<std::string> selectors;
    std::vector<bool> on_main;
    std::shared_ptr<SimDispatch> dispatch;
    void perform(std::string_view selector, MenuItemRef) override {
        selectors.emplace_back(selector);
        on_main.push_back(dispatch->is_main_thread());
    }
};

TEST_F(AppKitFixture, ClickRunsTheTargetOnTheMainQueueAndKeyEquivalentsReadBack) {
    auto target = std::make_shared<RecordingTarget>();
    target->dispatch = dispatch;
    auto item = appkit.status_item_with_length(NSVariableStatusItemLength);
    auto menu = appkit.create_menu();
    auto sub = appkit.create_menu();
    auto parent = appkit.create_menu_item("", "", "");
    // Quit goes into the submenu of parent, not the top menu, so the click below has to find an
    // item one level down.
    auto quit = appkit.create_menu_item("Quit", "quitQuilmet:", "q");
    appkit.set_item_target(quit, target);
    appkit.add_item(sub, quit);
    appkit.set_item_submenu(parent, sub);
    appkit.add_item(menu, parent);
    appkit.set_status_item_menu(item, menu);

    EXPECT_EQ(applications->menu_item_key_equivalent(quit), "q");
    // No mask was set on the item: Command is what a new item with a key equivalent reports.
    EXPECT_EQ(applications->menu_item_key_equivalent_modifier_mask(quit), NSEventModifierFlagCommand);
    appkit.set_item_key_equivalent_modifier_mask(quit, NSEventModifierFlagShift);
    EXPECT_EQ(appkit.item(quit)->modifier_mask, NSEventModifierFlagShift);

    // No item carries this selector, so nothing is clicked.
    EXPECT_FALSE(appkit.click("openSettings:"));
    ASSERT_TRUE(appkit.click("quitQuilmet:"));
    // A true result means the action was queued; the target sees it only once the main queue is
    // served.
    EXPECT_TRUE(target->selectors.empty());
    appkit.run_until_idle();
    EXPECT_EQ(target->selectors, (std::vector<std::string>{"quitQuilmet:"}));
    EXPECT_EQ(target->on_main, (std::vector<bool>{true}));

    // The test held the only owning reference, so after the reset the item has no target left and
    // the same click is refused.
    target.reset();  // items do not keep their target alive
    EXPECT_FALSE(appkit.click("quitQuilmet:"));
}

}  // namespace
}  // namespace quilmet::platform::sim
