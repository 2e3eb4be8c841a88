#include "quilmet/testing/live_threads.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace quilmet::testing {

std::size_t threads_named(std::string_view prefix) {
    std::size_t count = 0;
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    // Counting none here would let every "no thread left" check pass unchecked.
    if (error) throw std::system_error(error, "cannot list this process's threads in /proc/self/task");
    for (const auto& task : tasks) {
        // A thread that ends while the list is read leaves no readable name.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
    }
    return count;
}

std::size_t wait_for_threads_named(std::string_view prefix, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t left = threads_named(prefix);
    while (left > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        left = threads_named(prefix);
    }
    return left;
}

}  // namespace quilmet::testing
