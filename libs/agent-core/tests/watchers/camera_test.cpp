/*
 * Drives the camera probe and the polling watcher against a simulated camera that the fixture
 * installs for each test. The probe test feeds in one device list at a time and checks both the
 * result and how many devices were asked. The loop tests run the watcher on its own thread under a
 * manual clock: a camera state is set, the clock moves one interval, and the test waits until the
 * watcher sleeps again before it looks at reports and log records. A watcher ends only when it has
 * a change to send and the receiver is gone, so each loop test arranges that before it joins the
 * thread.
 */
#include "quilmet/agent-core/watchers/camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/camera.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimCameraDevice;
using platform::sim::SimCameraList;

// The two codes differ so that a case can show which failing call its error came from.
constexpr platform::OSStatus kFailure = static_cast<platform::OSStatus>(platform::four_char_code("nope"));
constexpr platform::OSStatus kOtherFailure = 0x1234;

// The defaults describe an idle device that answers in full with 4 bytes, so a case spells out
// only what differs.
SimCameraDevice device(platform::CMIOObjectID id, std::uint32_t running = 0,
                       platform::OSStatus status = platform::kCMIOHardwareNoError, std::uint32_t bytes = 4) {
    return {id, running, status, bytes};
}

// A healthy device list, or one with a single fault.
SimCameraList healthy() { return {}; }
// Field and Value are deduced separately, so a literal such as 6u is converted to the field's type
// on assignment.
template <class Field, class Value>
SimCameraList with(Field SimCameraList::*field, Value value) {
    SimCameraList list;
    list.*field = value;
    return list;
}

class CameraWatcher : public ::testing::Test {
protected:
    // The read of the device list goes through the same call, so the selector is what tells a
    // device read from a list read.
    std::size_t device_reads() const {
        std::size_t reads = 0;
        for (const auto& call : camera->calls().calls("CMIOObjectGetPropertyData")) {
            if (call.args.find("selector=gone") != std::string::npos) ++reads;
        }
        return reads;
    }

    std::shared_ptr<platform::sim::SimCamera> camera = std::make_shared<platform::sim::SimCamera>();
    // Built after the camera it installs and, as members go in reverse order, removed before the
    // fixture lets go of that camera.
    platform::ScopedInstall<platform::Camera> install{camera};
    testing::LogCapture logs;
};

TEST_F(CameraWatcher, ProbeTable) {
    struct Case {
        const char* name;
        SimCameraList list;
        std::vector<SimCameraDevice> devices;
        CameraProbe expected;
        std::size_t reads;  // of devices' 'gone'
    };
    const SimCameraDevice idle = device(10);
    const SimCameraDevice running = device(11, 1);
    // A failing call hands its own status through, while an answer of the wrong size becomes
    // err(-1). For example, 6 bytes are one and a half ids of 4 bytes, so no device is asked at
    // all. Among the devices one full answer outweighs failures elsewhere; only when all of them
    // fail does the last error become the result.
    const std::vector<Case> cases = {
        {"size query fails", with(&SimCameraList::size_status, kFailure), {idle}, err(kFailure), 0},
        {"size not a multiple of 4", with(&SimCameraList::size, 6u), {idle, running}, err(-1), 0},
        {"no video device", healthy(), {}, false, 0},
        {"list read fails", with(&SimCameraList::read_status, kOtherFailure), {idle}, err(kOtherFailure), 0},
        {"list read returns nothing", with(&SimCameraList::bytes, 0u), {idle}, err(-1), 0},
        {"list read returns more than the buffer", with(&SimCameraList::bytes, 12u), {idle, running}, err(-1), 0},
        {"list read returns a partial id", with(&SimCameraList::bytes, 6u), {idle, running}, err(-1), 0},
        {"a shorter list read asks only the devices it holds", with(&SimCameraList::bytes, 4u), {idle, running}, false, 1},
        {"first running device decides without asking the rest", healthy(), {running, idle}, true, 1},
        {"idle devices", healthy(), {idle, device(12)}, false, 2},
        {"one failing and one answering", healthy(), {device(20, 1, kFailure), idle}, false, 2},
        {"a short answer does not count", healthy(), {device(20, 1, 0, 2), idle}, false, 2},
        {"all failing: the last error", healthy(), {device(20, 0, 0, 2), device(21, 0, kFailure)}, err(kFailure), 2},
        {"all failing: a short answer last", healthy(), {device(20, 0, kFailure), device(21, 0, 0, 8)}, err(-1), 2},
    };
    for (const auto& c : cases) {
        // Without this the read count would include the devices asked in earlier cases.
        camera->calls().clear();
        camera->set_list(c.list);
        camera->set_devices(c.devices);
        EXPECT_EQ(probe_camera_in_use(), c.expected) << c.name;
        EXPECT_EQ(device_reads(), c.reads) << c.name;
    }
    // The addresses the platform is asked with.
    camera->set_list(healthy());
    camera->set_devices({running});
    // Setup is done by now, so the recorded list holds exactly the calls of the one probe below.
    camera->calls().clear();
    ASSERT_EQ(probe_camera_in_use(), CameraProbe(true));
    std::vector<std::string> calls;
    for (const auto& call : camera->calls().calls()) calls.push_back(call.name + " " + call.args);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "CMIOObjectGetPropertyDataSize object=1 selector=dev# scope=glob element=0 qualifier=0",
                         "CMIOObjectGetPropertyData object=1 selector=dev# scope=glob element=0 qualifier=0 size=4",
                         "CMIOObjectGetPropertyData object=11 selector=gone scope=glob element=0 qualifier=0 size=4",
                     }));
    EXPECT_TRUE(logs.records().empty());  // probes log nothing, failures included
}

// Idle and NoDevices both probe as false but on different paths: the first asks two devices, the
// second stops after the size query.
enum class Poll { InUse, Idle, NoDevices, Failure };

// The fixture does not join the thread. Each test has to end the watcher and join it, because
// destroying a joinable std::thread terminates the process.
class CameraLoop : public CameraWatcher {
protected:
    void set(Poll poll) {
        // The list is set on every call, so a Failure lasts for one poll only. The devices can
        // stay as they were in that case, since the size query fails before they matter.
        camera->set_list(poll == Poll::Failure ? with(&SimCameraList::size_status, kFailure) : healthy());
        switch (poll) {
            // The running device stands second, so the probe must get past an idle one to find it.
            case Poll::InUse: camera->set_devices({device(10), device(11, 1)}); break;
            case Poll::Idle: camera->set_devices({device(10), device(11)}); break;
            case Poll::NoDevices: camera->set_devices({}); break;
            case Poll::Failure: break;
        }
    }
    void start(Poll first) {
        set(first);
        auto [tx, rx] = runtime::unbounded_channel<bool>();
        reports.emplace(std::move(rx));
        // The lambda is mutable so that the sender can be moved on into the watcher, which leaves
        // the test with the receiving end only.
        thread = std::thread([this, tx = std::move(tx)]() mutable { run_camera_watcher(std::move(tx), 1s, clock); });
        // The watcher polls before its first sleep, so one sleeper means that the first poll is
        // complete.
        clock.wait_for_sleepers(1);
    }
    // The next poll, once the previous one is done.
    void poll(Poll next) {
        set(next);
        // Exactly the interval passed to the watcher, so each advance makes one poll due.
        clock.advance(1s);
        clock.wait_for_sleepers(1);
    }
    // Takes what is queued without blocking. That is complete because start and poll return only
    // once the watcher is asleep.
    std::vector<bool> take_reports() {
        std::vector<bool> out;
        while (auto r = reports->try_recv()) out.push_back(*r);
        return out;
    }

    testing::ManualClock clock;
    std::optional<runtime::Receiver<bool>> reports;
    std::thread thread;
};

TEST_F(CameraLoop, StateSequence) {
    struct Row {
        Poll poll;
        std::vector<bool> reported;
        std::size_t warnings;  // so far
    };
    // Use is reported after one poll, but the end of use needs two successful idle polls in a row.
    // Rows 5 to 10 go idle, in use, idle, failure, idle, idle and yield a single false, at row 10.
    const std::vector<Row> rows = {
        {Poll::Failure, {}, 1},    // unreported, failing: nothing
        {Poll::Failure, {}, 2},    //
        {Poll::InUse, {true}, 2},  // the first successful poll reports
        {Poll::InUse, {}, 2},      //
        {Poll::Idle, {}, 2},       // idle once: pending
        {Poll::InUse, {}, 2},      // back in use within one interval: nothing
        {Poll::Idle, {}, 2},       // pending again
        {Poll::Failure, {}, 3},    // a failure restarts the smoothing
        {Poll::Idle, {}, 3},       // pending
        {Poll::Idle, {false}, 3},  // the second idle poll in a row
        {Poll::Idle, {}, 3},       //
        {Poll::Failure, {}, 4},    // inactive keeps its state
        {Poll::InUse, {true}, 4},  //
    };
    start(rows.front().poll);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row 1 was already polled by start.
        if (i > 0) poll(rows[i].poll);
        EXPECT_EQ(take_reports(), rows[i].reported) << "row " << i + 1;
        EXPECT_EQ(logs.count("camera state probe failed — retaining last state", kCameraTarget), rows[i].warnings)
            << "row " << i + 1;
    }
    EXPECT_EQ(*logs.find("camera state probe failed — retaining last state").front().field("error"),
              std::to_string(kFailure));
    // One record per report: rows 3, 10 and 13.
    EXPECT_EQ(logs.count("camera usage state changed", kCameraTarget), 3u);

    // After the receiver is gone the thread polls on and ends at the next change.
    reports.reset();
    // The last reported state is in use, so this poll changes nothing and the idle one after it is
    // merely pending. The watcher has nothing to send in either and goes back to sleep, which is
    // why poll can still wait for it.
    poll(Poll::InUse);
    poll(Poll::Idle);
    set(Poll::Idle);
    // The second idle poll makes the change that cannot be sent. The clock is advanced directly
    // because the thread now ends, and poll would wait for a sleeper that never comes.
    clock.advance(1s);
    thread.join();
    EXPECT_EQ(logs.count("camera watcher receiver dropped — exiting", kCameraTarget), 1u);
}

TEST_F(CameraLoop, NoVideoDeviceReportsFalseOnce) {
    start(Poll::NoDevices);
    poll(Poll::NoDevices);
    poll(Poll::Idle);
    // Three polls, two with an empty list and one with idle devices, count as the same state and
    // give one report.
    EXPECT_EQ(take_reports(), std::vector<bool>{false});
    EXPECT_EQ(*logs.find("camera usage state changed").front().field("active"), "false");
    reports.reset();
    set(Poll::InUse);
    // After false a single poll in use is already a change, so one interval is enough to end the
    // thread.
    clock.advance(1s);
    thread.join();
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
