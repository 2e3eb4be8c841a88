#include "quilmet/runtime/io_context.hpp"

#include <asio/steady_timer.hpp>

#include <new>
#include <system_error>

namespace quilmet::runtime {

Result<std::unique_ptr<asio::io_context>, std::string> new_io_context() {
    try {
        auto context = std::make_unique<asio::io_context>(1);
        // A timer's service starts the driver; once up, it lives as long as the context.
        asio::steady_timer driver(*context);
        return context;
    } catch (const std::system_error& e) {
        return err(std::string(e.what()));
    } catch (const std::bad_alloc& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace quilmet::runtime
