#pragma once
// A thread's own single-threaded run time, built where a failure can still come back as a value.
//
// Asio brings a context's I/O driver up on its first timer or socket, and the driver needs
// descriptors of its own (an epoll or kqueue, an interrupter, a timer). Out of descriptors, that
// first timer would throw from inside a waiting coroutine, where nothing can catch it. So the
// driver comes up here, and nothing run on the context later needs a descriptor to wait.

#include <asio/io_context.hpp>

#include <memory>
#include <string>

#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {

// A context for one thread with its I/O driver up, or the system's reason why not
// ("eventfd_select_interrupter: Too many open files").
Result<std::unique_ptr<asio::io_context>, std::string> new_io_context();

}  // namespace quilmet::runtime
