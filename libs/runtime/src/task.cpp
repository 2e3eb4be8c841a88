/*
 * Rethrows the exception to inspect it; only a std::system_error carrying asio's operation_aborted
 * counts as a cancellation.
 */
#include "quilmet/runtime/task.hpp"

#include <asio/error.hpp>

namespace quilmet::runtime {

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace quilmet::runtime
