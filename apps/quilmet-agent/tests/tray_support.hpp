#pragma once
// The main thread's world for tray tests: the dispatch stand-in in process-main mode (the test
// thread is the main thread), applications, workspace and AppKit stand-ins, a log capture, and the
// main thread's cells emptied again afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quilmet/agent/shutdown.hpp"
#include "quilmet/agent/tray.hpp"
#include "quilmet/catalog/ui_language.hpp"
#include "quilmet/inject/menu_shortcut.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/accessibility.hpp"
#include "quilmet/platform/sim/appkit.hpp"
#include "quilmet/runtime/process.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::testing_support {

namespace sim = platform::sim;

struct TrayFixture : ::testing::Test {
    std::shared_ptr<sim::SimApplications> applications = std::make_shared<sim::SimApplications>();
    std::shared_ptr<sim::SimDispatch> dispatch =
        std::make_shared<sim::SimDispatch>(sim::SimMainThread::ProcessMain);
    std::shared_ptr<sim::SimWorkspace> workspace = std::make_shared<sim::SimWorkspace>();
    std::shared_ptr<sim::SimAccessibility> accessibility = std::make_shared<sim::SimAccessibility>();
    std::shared_ptr<sim::SimAppKit> appkit =
        std::make_shared<sim::SimAppKit>(applications, dispatch, workspace);
    platform::ScopedInstall<platform::Applications> install_applications{applications};
    platform::ScopedInstall<platform::Dispatch> install_dispatch{dispatch};
    platform::ScopedInstall<platform::Workspace> install_workspace{workspace};
    platform::ScopedInstall<platform::Accessibility> install_accessibility{accessibility};
    platform::ScopedInstall<platform::AppKit> install_appkit{appkit};
    quilmet::testing::LogCapture logs;
    quilmet::testing::TempDir dir{"quilmet-tray"};

    TrayFixture() {
        // Never the user's own record.
        shutdown::quit_ports().clear_armed_session_record = [] {};
    }

    ~TrayFixture() override {
        // Jobs still queued hold contexts; run them before the queue goes.
        appkit->run_until_idle();
        tray::tray_state().reset();
        shutdown::core_handle().reset();
        shutdown::quit_ports() = {};
        inject::menu_item_registry().clear();
        catalog::replace_ui_locale("en");
    }

    // A fake program that appends its arguments, one line per run, to <name>.log and exits with
    // `status`.
    std::string fake_program(const std::string& name, int status = 0) {
        auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << (dir.path() / (name + ".log")).string()
                            << "'\nexit " << status << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    std::string program_log(const std::string& name) const {
        std::ifstream in(dir.path() / (name + ".log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace quilmet::agent::testing_support
