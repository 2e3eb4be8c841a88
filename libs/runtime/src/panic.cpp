/*
 * Raises panics as C++ exceptions and reports them through a replaceable process-wide hook.
 * panic() throws, panic_info() turns a caught exception into a location and message, and
 * run_panic_hook() passes that to the installed hook or to the default one, which writes to
 * stderr. The terminate handler feeds uncaught exceptions into the same path before the process
 * aborts.
 */
#include "quilmet/runtime/panic.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::runtime {
namespace {

// A null hook means the default one applies.
struct HookState {
    std::mutex mutex;
    std::shared_ptr<const PanicHook> hook;
};

HookState& hook_state() {
    static auto* state = new HookState();  // never freed: a thread may panic during exit
    return *state;
}

// The returned shared_ptr keeps the hook alive while it runs, even if another thread replaces it
// meanwhile.
std::shared_ptr<const PanicHook> current_hook() {
    auto& s = hook_state();
    std::lock_guard lock(s.mutex);
    return s.hook;
}

}  // namespace

Panic::Panic(std::string message, SourceLocation where)
    : message_(std::move(message)), location_{where.file, where.line, where.column} {}

void panic(std::string_view message, SourceLocation where) {
    throw Panic(std::string(message), where);
}

// Panic is tried first because it is the one type here that carries a location. Thrown strings
// give a message only, and a null char pointer becomes an empty message.
PanicInfo panic_info(const std::exception_ptr& e) {
    if (!e) return PanicInfo{std::nullopt, std::string("unknown panic")};
    try {
        std::rethrow_exception(e);
    } catch (const Panic& p) {
        return PanicInfo{p.location(), std::string(p.what())};
    } catch (const std::exception& ex) {
        return PanicInfo{std::nullopt, std::string(ex.what())};
    } catch (const std::string& s) {
        return PanicInfo{std::nullopt, s};
    } catch (const char* s) {
        return PanicInfo{std::nullopt, std::string(s != nullptr ? s : "")};
    } catch (...) {
        return PanicInfo{};
    }
}

// Gives "panicked at a.cpp:12:5:" with the message on the next line; without a message the final
// colon is left out too.
std::string panic_text(const PanicInfo& info) {
    std::string out = "panicked at ";
    if (info.location) {
        fmt::format_to(std::back_inserter(out), "{}:{}:{}", info.location->file, info.location->line,
                       info.location->column);
    } else {
        out += "an unknown location";
    }
    if (info.message) {
        out += ":\n";
        out += *info.message;
    }
    return out;
}

void default_panic_hook(const PanicInfo& info) {
    std::string_view name = current_thread_name();
    // Built as one string so the report normally reaches stderr in a single write, not interleaved
    // with other threads' output.
    std::string report = fmt::format("thread '{}' {}\n", name.empty() ? "<unnamed>" : name, panic_text(info));
    std::string_view rest = report;
    while (!rest.empty()) {
        const ssize_t n = ::write(2, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Leaves the default in force and returns a callable in either case. The hook is copied out, since
// another thread may still be running the shared one.
PanicHook take_panic_hook() {
    auto& s = hook_state();
    std::lock_guard lock(s.mutex);
    auto taken = std::exchange(s.hook, nullptr);
    return taken ? *taken : PanicHook(default_panic_hook);
}

void set_panic_hook(PanicHook hook) {
    auto& s = hook_state();
    // An empty function becomes null, which restores the default.
    auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(s.mutex);
    s.hook = std::move(next);
}

void run_panic_hook(const PanicInfo& info) {
    // The hook runs outside the lock: it may log, and several threads may panic at once.
    auto hook = current_hook();
    try {
        if (hook) {
            (*hook)(info);
        } else {
            default_panic_hook(info);
        }
    } catch (...) {
    }
}

void install_terminate_handler() {
    // The static initialiser runs once, so a repeated call can't record this handler as its own
    // predecessor and recurse. The abort covers a previous handler that is null or returns.
    static std::terminate_handler previous = std::set_terminate([] {
        run_panic_hook(std::current_exception());
        if (previous != nullptr) previous();
        std::abort();
    });
}

ScopedPanicHook::ScopedPanicHook(PanicHook hook) : previous_(take_panic_hook()) {
    set_panic_hook(std::move(hook));
}

// Puts back what the constructor took, so nested scopes must end in reverse order.
ScopedPanicHook::~ScopedPanicHook() {
    set_panic_hook(std::move(previous_));
}

}  // namespace quilmet::runtime
