/*
 * Lets another process drive the simulated hardware through text commands on a Unix socket. A
 * background thread accepts one client at a time, splits its input into lines and passes them to
 * run(), whose answer is sent back; handle() takes the same path without a socket. Bad input is
 * thrown as Failure and comes back as an "err" line, while successful answers end with an "ok"
 * line. A pipe wakes the thread for shutdown, and the destructor joins it before closing anything
 * it uses.
 */
#include "quilmet/platform/sim/control_channel.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/accessibility.hpp"
#include "quilmet/platform/sim/events.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/platform/sim/power.hpp"
#include "quilmet/platform/sim/session.hpp"
#include "quilmet/platform/sim/workspace.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::string_view kTarget = "quilmet_sim::control";
// Longer lines are no command of this channel; the connection is closed.
constexpr std::size_t kMaxLine = 4096;

// Thrown by the parsing helpers and the commands to give up with a message for the client. It is
// not a std::exception, so handle_line() catches it separately.
struct Failure {
    std::string reason;
};

// Splits at whitespace with no quoting, so an argument such as the name in "offer" is always a
// single word. A blank line gives an empty list.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) words.push_back(std::move(w));
    return words;
}

// Accepts decimal, hexadecimal and octal by prefix: "10" is 10, "0x1f" is 31 and "010" is 8. The
// whole word must be used up, so "12ab" is refused.
std::uint64_t number(const std::string& word, std::uint64_t max) {
    if (word.empty()) throw Failure{"expected a number"};
    // strtoull reports overflow only through errno and never clears it, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const auto value = std::strtoull(word.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value round, so the sign has to be refused by
    // hand.
    if (errno != 0 || end == nullptr || *end != '\0' || word[0] == '-' || value > max) {
        throw Failure{fmt::format("\"{}\" is no number up to {}", word, max)};
    }
    return value;
}

// The limit comes from T, so 300 for a one-byte argument is an error instead of being cut down to
// 44.
template <class T>
T number_as(const std::string& word) {
    return static_cast<T>(number(word, std::numeric_limits<T>::max()));
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// Colons are dropped before counting, so "a1:b2:c3:d4:e5:f6" and "a1b2c3d4e5f6" both give a1 as
// the first byte. A pair that is not hexadecimal fails in number(), which stops at the "x" of the
// prefix.
std::array<std::uint8_t, 6> address_of(const std::string& word) {
    std::string digits;
    for (char c : word) {
        if (c != ':') digits += c;
    }
    if (digits.size() != 12) throw Failure{"an address is 12 hexadecimal digits"};
    std::array<std::uint8_t, 6> out{};
    for (std::size_t i = 0; i < 6; ++i) out[i] = number_as<std::uint8_t>("0x" + digits.substr(i * 2, 2));
    return out;
}

// Makes one output word of a property: "-" if it is absent, "?" if it is neither number nor
// string. Numbers are padded to four hexadecimal digits, so 0x1f prints as 001f.
std::string property_text(const PropertyMap& properties, std::string_view key) {
    auto it = properties.find(key);
    if (it == properties.end()) return "-";
    if (const auto* n = std::get_if<PropertyNumber>(&it->second)) return fmt::format("{:04x}", n->value);
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return "?";
}

// Fails both when nothing is installed for the area and when something other than T is. The
// returned pointer keeps the area alive while the command uses it.
template <class T, class Area>
std::shared_ptr<T> installed_sim() {
    auto area = std::dynamic_pointer_cast<T>(Installed<Area>::get());
    if (!area) throw Failure{"that area of the stand-in is not installed"};
    return area;
}

// The counts include the verb itself, so a command with three arguments expects 4.
void expect_words(const std::vector<std::string>& w, std::size_t least, std::size_t most,
                  std::string_view usage) {
    if (w.size() < least || w.size() > most) throw Failure{fmt::format("usage: {}", usage)};
}

}  // namespace

struct ControlChannel::State {
    // Borrowed, not owned: it must outlive the channel, because the thread uses it until the
    // destructor has joined.
    SimHardware* hardware = nullptr;
    std::string path;
    int listener = -1;
    int wake[2] = {-1, -1};  // written once to stop the thread
    std::thread thread;

    std::shared_ptr<SimNode> node(const std::string& word) const {
        auto n = hardware->node(number_as<std::uint64_t>(word));
        if (!n) throw Failure{fmt::format("no simulated HID++ node {}", word)};
        return n;
    }

    // Runs one command and returns its complete answer, newline included. Needs at least one word,
    // which handle_line() ensures; wrong usage is reported by throwing Failure.
    std::string run(const std::vector<std::string>& w) {
        const auto& verb = w[0];
        if (verb == "nodes") return nodes();
        if (verb == "press" || verb == "release") {
            expect_words(w, 4, 4, "press|release <id> <dev> <cid>");
            auto n = node(w[1]);
            const auto dev = number_as<std::uint8_t>(w[2]);
            const auto cid = number_as<std::uint16_t>(w[3]);
            const bool sent = verb == "press" ? n->press_control(dev, cid) : n->release_control(dev, cid);
            // A press or release that sent nothing is still a success; the client tells the two
            // cases apart by the second word.
            return sent ? "ok sent\n" : "ok quiet\n";
        }
        if (verb == "key") {
            expect_words(w, 3, 4, "key <down|up> <key code> [flags]");
            if (w[1] != "down" && w[1] != "up") throw Failure{"key: expected down or up"};
            SimEvent event;
            event.type = w[1] == "down" ? kCGEventKeyDown : kCGEventKeyUp;
            event.integer_fields[kCGKeyboardEventKeycode] = number_as<std::uint16_t>(w[2]);
            if (w.size() == 4) event.flags = number_as<std::uint64_t>(w[3]);
            installed_sim<SimEvents, Events>()->deliver(std::move(event));
            return "ok\n";
        }
        if (verb == "unplug" || verb == "plug") {
            expect_words(w, 2, 2, "unplug|plug <id>");
            const auto id = number_as<std::uint64_t>(w[1]);
            const bool done = verb == "unplug" ? hardware->unplug(id) : hardware->plug_in(id);
            if (!done)
                throw Failure{
                    fmt::format("node {} cannot be {}", w[1], verb == "unplug" ? "unplugged" : "plugged in")};
            return "ok\n";
        }
        if (verb == "slot") {
            expect_words(w, 4, 4, "slot <id> <slot> <online|offline>");
            if (w[3] != "online" && w[3] != "offline") throw Failure{"slot: expected online or offline"};
            if (!node(w[1])->set_slot_online(number_as<std::uint8_t>(w[2]), w[3] == "online")) {
                throw Failure{"no such paired slot"};
            }
            return "ok\n";
        }
        if (verb == "feature") {
            expect_words(w, 4, 4, "feature <id> <dev> <feature id>");
            // Stays empty if the callback never runs or the device lacks the feature, so both
            // cases share one error. Index 5 is answered as "ok 0x05".
            std::optional<std::uint8_t> index;
            const auto feature_id = number_as<std::uint16_t>(w[3]);
            node(w[1])->with_device(number_as<std::uint8_t>(w[2]),
                                    [&](DeviceModel& d) { index = d.feature_index(feature_id); });
            if (!index) throw Failure{"no such device or feature"};
            return fmt::format("ok {:#04x}\n", *index);
        }
        if (verb == "offer") return offer(w);
        if (verb == "passkey") {
            expect_words(w, 3, 3, "passkey <id> <digits>");
            if (!node(w[1])->enter_passkey(w[2])) throw Failure{"no pairing waits for a passkey"};
            return "ok\n";
        }
        if (verb == "sleep" || verb == "dark-wake" || verb == "wake") {
            expect_words(w, 1, 1, verb);
            // Sleep clears all capabilities, and dark wake leaves only CPU and disk.
            const IOPMCapabilityBits capabilities = verb == "sleep" ? 0
                                                    : verb == "dark-wake"
                                                        ? (kIOPMCapabilityCPU | kIOPMCapabilityDisk)
                                                        : 0x1f;
            auto power = installed_sim<SimPower, Power>();
            // The new capabilities are set before the transition is delivered, so a listener that
            // asks for them during delivery does not find the old set. The answer carries the
            // result of the delivery.
            power->set_system_capabilities(capabilities);
            return fmt::format("ok {}\n", power->deliver_transition(capabilities));
        }
        if (verb == "console") {
            expect_words(w, 2, 2, "console <on|off>");
            if (w[1] != "on" && w[1] != "off") throw Failure{"console: expected on or off"};
            const bool on = w[1] == "on";
            // The session state changes before the notification is posted, so an observer reacting
            // to it already finds the new state.
            installed_sim<SimSession, Session>()->set_on_console(on);
            installed_sim<SimWorkspace, Workspace>()->post_workspace_notification(
                on ? NS_WORKSPACE_SESSION_DID_BECOME_ACTIVE : NS_WORKSPACE_SESSION_DID_RESIGN_ACTIVE);
            return "ok\n";
        }
        if (verb == "grant" || verb == "revoke") {
            expect_words(w, 2, 2, "grant|revoke <accessibility|input-monitoring>");
            const bool granted = verb == "grant";
            if (w[1] == "accessibility") {
                installed_sim<SimAccessibility, Accessibility>()->set_trusted(granted);
            } else if (w[1] == "input-monitoring") {
                hardware->hid()->set_input_monitoring_access(granted ? AccessStatus::Granted
                                                                     : AccessStatus::Denied);
            } else {
                throw Failure{"expected accessibility or input-monitoring"};
            }
            return "ok\n";
        }
        if (verb == "requests") {
            expect_words(w, 2, 2, "requests <id>");
            // Data lines come first, one request in hexadecimal per line, and a closing "ok" line
            // marks their end. With nothing to show the answer is just that line.
            std::string out;
            const auto id = number_as<std::uint64_t>(w[1]);
            if (auto n = hardware->node(id)) {
                for (const auto& r : n->requests()) out += hex(r.bytes) + "\n";
            } else {
                // A light or a list-only node: what was written to it.
                for (const auto& r : hardware->hid()->writes(id)) out += hex(r.bytes) + "\n";
            }
            return out + "ok\n";
        }
        if (verb == "clear-requests") {
            expect_words(w, 2, 2, "clear-requests <id>");
            node(w[1])->clear_requests();
            return "ok\n";
        }
        if (verb == "posted") return posted();
        if (verb == "clear-posted") {
            installed_sim<SimEvents, Events>()->clear_posted();
            return "ok\n";
        }
        if (verb == "light") {
            expect_words(w, 2, 2, "light <id>");
            const auto id = number_as<std::uint64_t>(w[1]);
            for (const auto& n : hardware->nodes()) {
                // An entry with the right id but no light is passed over, so asking for another
                // kind of node ends in the error below.
                if (n.registry_entry_id != id || !n.light) continue;
                const auto s = n.light->state();
                auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
                return fmt::format("on={} brightness={} temperature={} applied={} ignored={}\nok\n",
                                   opt(s.on), opt(s.brightness), opt(s.temperature), s.applied, s.ignored);
            }
            throw Failure{fmt::format("no simulated light {}", w[1])};
        }
        throw Failure{fmt::format("unknown command \"{}\"", verb)};
    }

    // Lists one line per node. A light is recognised first; an entry with neither a light nor a
    // HID++ node stays "list". Missing properties print as "-", which keeps the number of columns
    // steady.
    std::string nodes() const {
        std::string out;
        for (const auto& n : hardware->nodes()) {
            std::string kind = "list";
            if (n.light) {
                kind = "light";
            } else if (n.node) {
                kind = n.node->is_receiver() ? "receiver" : "device";
            }
            const auto props = hardware->properties(n.registry_entry_id).value_or(PropertyMap{});
            out += fmt::format("node {} {} {} {}\n", n.registry_entry_id, kind,
                               property_text(props, "ProductID"), property_text(props, "Product"));
        }
        return out + "ok\n";
    }

    // Adds a device that a receiver can discover and pair. The arguments are parsed before the
    // receiver is touched, so a malformed command adds nothing.
    std::string offer(const std::vector<std::string>& w) {
        expect_words(w, 6, 7, "offer <id> <address> <product id> <mouse|keyboard> <name> [passkey]");
        auto n = node(w[1]);
        PairingDevice d;
        d.address = address_of(w[2]);
        d.product_id = number_as<std::uint16_t>(w[3]);
        if (w[4] == "mouse") {
            d.kind_byte = 2;
            d.device = mouse_profile();
        } else if (w[4] == "keyboard") {
            d.kind_byte = 1;
            d.device = keyboard_profile();
        } else {
            throw Failure{"offer: expected mouse or keyboard"};
        }
        d.name = Bytes(w[5].begin(), w[5].end());
        // The name is stored twice, in the pairing entry and in the device model, so the two
        // agree.
        d.device->name = d.name;
        if (w.size() == 7) {
            // The optional seventh word both supplies the passkey and switches passkey entry on;
            // without it neither field is set here.
            d.passkey = Bytes(w[6].begin(), w[6].end());
            d.passkey_entry = true;
        }
        // The callback runs only for a receiver, so this flag is how the command learns that the
        // node is something else.
        bool receiver = false;
        n->with_receiver([&](ReceiverModel& r) {
            receiver = true;
            // Numbers devices by their place in the list, counting from 1: with two already there,
            // the new one gets 3.
            d.discovery_id = static_cast<std::uint16_t>(r.spec().pairing.devices.size() + 1);
            r.spec().pairing.devices.push_back(d);
        });
        if (!receiver) throw Failure{"offer: the node is no receiver"};
        return "ok\n";
    }

    // Prints one line per posted event. Key, down and button appear only if the event has them, so
    // a client should look fields up by name and not by position.
    std::string posted() const {
        std::string out;
        for (const auto& p : installed_sim<SimEvents, Events>()->posted()) {
            const auto& e = p.event;
            out += fmt::format("event type={} location={} flags={:#x}", e.type, p.location, e.flags);
            if (e.key_code) out += fmt::format(" key={}", *e.key_code);
            if (e.key_down) out += fmt::format(" down={}", *e.key_down ? 1 : 0);
            if (e.mouse_button) out += fmt::format(" button={}", *e.mouse_button);
            out += fmt::format(" thread={}\n", p.thread.empty() ? "-" : p.thread);
        }
        return out + "ok\n";
    }

    // Talks to one client until it hangs up, an error occurs, the unfinished input grows too long
    // or the channel is stopped. The descriptor stays open; accept_loop() closes it.
    void serve(int fd) {
        std::string buffer;
        for (;;) {
            // The wake pipe is polled along with the client, since otherwise an idle connection
            // would keep the destructor waiting in join().
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            char chunk[1024];
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(got));
            // One read may bring several lines or a part of one. After "nodes\nkey d", the first
            // command runs and "key d" waits in the buffer for the rest.
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                const std::string answer = handle_line(line);
                // send() may take only part of the answer, so the rest is retried from sent.
                // MSG_NOSIGNAL turns a vanished client into an error return; without it SIGPIPE
                // could end the process.
                for (std::size_t sent = 0; sent < answer.size();) {
                    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
            }
            // Only the unfinished tail is measured, as complete lines were removed above. This
            // keeps the buffer within 4096 + 1024 bytes for a client that never sends a newline.
            if (buffer.size() > kMaxLine) return;
        }
    }

    // Turns Failure and standard exceptions into an "err" line, so a bad command costs neither the
    // connection nor the channel's thread.
    std::string handle_line(std::string_view line) {
        const auto w = words_of(line);
        if (w.empty()) return "err empty command\n";
        try {
            return run(w);
        } catch (const Failure& f) {
            return fmt::format("err {}\n", f.reason);
        } catch (const std::exception& e) {
            return fmt::format("err {}\n", e.what());
        }
    }

    // Body of the channel's thread. Clients are served one after another, so a second one waits in
    // the listen queue until the first disconnects.
    void accept_loop() {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{listener, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The byte in the pipe is never read, so it stays visible: if serve() returned because
            // of it, this poll sees it too and the thread ends.
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The peer must be this user: the channel drives the user's simulated devices.
            ucred peer{};
            socklen_t size = sizeof(peer);
            // If the credentials cannot be read or the user differs, the connection is closed
            // without an answer.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid())
                serve(fd);
            ::close(fd);
        }
    }
};

ControlChannel::ControlChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: wake the thread, join it, and only then close the descriptors it polls.
// Closing earlier could leave it polling a number already reused for another file.
ControlChannel::~ControlChannel() {
    if (state_->wake[1] >= 0) {
        const char stop = 1;
        (void)::write(state_->wake[1], &stop, 1);
    }
    if (state_->thread.joinable()) state_->thread.join();
    for (int fd : {state_->listener, state_->wake[0], state_->wake[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (!state_->path.empty()) ::unlink(state_->path.c_str());
}

// Runs the command on the calling thread and gives the same answer a client would get over the
// socket.
std::string ControlChannel::handle(std::string_view line) {
    return state_->handle_line(line);
}

// Opens the socket and starts the thread. On failure it returns null and, if error is given,
// stores the reason there.
std::unique_ptr<ControlChannel> ControlChannel::listen(const std::string& path, SimHardware& hardware,
                                                       std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<ControlChannel> {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, the
    // longest path is 107.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return fail("the socket path is empty or too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto state = std::make_unique<State>();
    state->hardware = &hardware;
    // State has no destructor that closes descriptors, so until a ControlChannel owns it, the
    // failure paths below must close the listener themselves.
    state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listener < 0) return fail(std::strerror(errno));
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (::bind(state->listener, sa, sizeof(addr)) != 0) {
        if (errno != EADDRINUSE) {
            ::close(state->listener);
            return fail(std::strerror(errno));
        }
        // A socket left behind is replaced; one that still answers belongs to another run.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, sa, sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        // The order of the tests protects a running channel: if the probe connected, neither
        // unlink nor the second bind is tried and its socket file stays.
        if (live || ::unlink(path.c_str()) != 0 || ::bind(state->listener, sa, sizeof(addr)) != 0) {
            ::close(state->listener);
            return fail(live ? "another control channel answers on that socket" : std::strerror(errno));
        }
    }
    state->path = path;
    // The pipe must exist before the thread starts, since accept_loop() polls it from its first
    // round.
    if (::listen(state->listener, 4) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0) {
        ::close(state->listener);
        ::unlink(path.c_str());
        return fail(std::strerror(errno));
    }
    auto* raw = state.get();
    // The thread may keep the raw pointer because moving the unique_ptr leaves State where it is
    // on the heap, and the destructor joins before State is freed.
    state->thread = runtime::spawn_thread("quilmet-sim-control", [raw] { raw->accept_loop(); });
    return std::unique_ptr<ControlChannel>(new ControlChannel(std::move(state)));
}

// Returns null both when no socket is asked for and when it could not be opened; only the second
// case logs a warning. A caller that gets null simply has no channel.
std::unique_ptr<ControlChannel> start_control_channel_from_environment(SimHardware& hardware) {
    // getenv needs a zero-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* path = std::getenv(std::string(kControlSocketVariable).c_str());
    if (path == nullptr || *path == '\0') return nullptr;
    std::string error;
    auto channel = ControlChannel::listen(path, hardware, &error);
    if (!channel) {
        log::warn(kTarget, "could not start the simulated hardware's control channel",
                  {{"path", std::string(path)}, {"error", error}});
    }
    return channel;
}

}  // namespace quilmet::platform::sim::hidpp
