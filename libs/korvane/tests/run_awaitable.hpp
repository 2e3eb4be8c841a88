#pragma once
// Drives one coroutine to completion on a private io_context.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

template <class T>
T run_awaitable(asio::awaitable<T> op) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return future.get();
}
