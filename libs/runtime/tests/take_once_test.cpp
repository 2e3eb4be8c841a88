/*
 * Copies of the holder share one value. std::function needs a copyable callable, so the move-only
 * pointer travels inside the holder, and one take leaves the other copies empty.
 */
#include "quilmet/runtime/take_once.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quilmet::runtime {
namespace {

TEST(TakeOnce, CopiesShareOneValueThatTheFirstTakeMovesOut) {
    TakeOnce<std::unique_ptr<int>> value(std::make_unique<int>(7));
    std::function<std::optional<std::unique_ptr<int>>()> first = [value] { return value.take(); };
    auto second = first;
    auto got = second();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
    EXPECT_FALSE(first());
    EXPECT_FALSE(value.take());
}

}  // namespace
}  // namespace quilmet::runtime
