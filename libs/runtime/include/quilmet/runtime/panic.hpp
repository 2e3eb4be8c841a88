#pragma once
// Panics: a fault the code cannot go on from, raised with `panic(message)` (which records where)
// or escaping as any other exception. Every thread entry, task trampoline and the terminate
// handler hands it to the process-wide panic hook, which the agent replaces once at start.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quilmet::runtime {

// Where code raised a fault. clang 14 over libstdc++ has no std::source_location, but it has the
// builtins; g++ 12 has the standard one and no column builtin.
struct SourceLocation {
    const char* file = "";
    std::uint32_t line = 0;
    std::uint32_t column = 0;

#if defined(__cpp_lib_source_location)
    static constexpr SourceLocation current(std::source_location where = std::source_location::current()) {
        return SourceLocation{where.file_name(), where.line(), where.column()};
    }
#else
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint32_t line = __builtin_LINE(),
                                            std::uint32_t column = __builtin_COLUMN()) {
        return SourceLocation{file, line, column};
    }
#endif
};

struct PanicLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const PanicLocation&, const PanicLocation&) = default;
};

struct PanicInfo {
    // None for an exception thrown other than through panic(): exceptions carry no location.
    std::optional<PanicLocation> location;
    // The text the panic carries; none for an exception that is not a text.
    std::optional<std::string> message;
};

// What panic() throws.
class Panic final : public std::exception {
  public:
    Panic(std::string message, SourceLocation where);
    const char* what() const noexcept override { return message_.c_str(); }
    const PanicLocation& location() const noexcept { return location_; }

  private:
    std::string message_;
    PanicLocation location_;
};

[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

// The panic an exception in flight describes (a null pointer: an unknown panic).
PanicInfo panic_info(const std::exception_ptr& e);

// "panicked at FILE:LINE:COL:\nMSG"; "an unknown location" stands in for a missing location and
// the colon and line feed are left out with the message.
std::string panic_text(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// Prints "thread 'NAME' panicked at ..." on standard error: the hook until one is installed.
void default_panic_hook(const PanicInfo& info);

// Takes the current hook, leaving the default in its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the current hook on the calling thread; a hook that throws is ignored.
void run_panic_hook(const PanicInfo& info);
inline void run_panic_hook(const std::exception_ptr& e) {
    run_panic_hook(panic_info(e));
}

// Hands an exception that escapes to std::terminate to the panic hook before the previous
// terminate handler runs. Installing twice keeps the first.
void install_terminate_handler();

// For tests: a hook of their own while it lives, then the previous one back.
class ScopedPanicHook {
  public:
    explicit ScopedPanicHook(PanicHook hook);
    ~ScopedPanicHook();
    ScopedPanicHook(const ScopedPanicHook&) = delete;
    ScopedPanicHook& operator=(const ScopedPanicHook&) = delete;

  private:
    PanicHook previous_;
};

}  // namespace quilmet::runtime
