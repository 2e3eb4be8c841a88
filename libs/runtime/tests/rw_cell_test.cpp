/*
 * Exercises a cell that lends out shared read guards and an exclusive write guard, and that
 * becomes poisoned when an exception destroys a write guard. The flag stays set until
 * clear_poison, and reading goes on working meanwhile.
 */
#include "quilmet/runtime/rw_cell.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quilmet::runtime {
namespace {

TEST(RwCell, TryReadNeverWaitsForAWriter) {
    RwCell<int> cell(1);
    {
        auto r1 = cell.try_read();
        auto r2 = cell.try_read();  // readers share
        ASSERT_TRUE(r1 && r2);
        EXPECT_EQ(**r1, 1);
        EXPECT_FALSE(cell.try_write());
    }
    auto w = cell.write();
    *w = 2;
    bool got = true;
    // Tried from another thread while this one still holds w; join comes before got is read.
    std::thread([&] { got = cell.try_read().has_value(); }).join();
    EXPECT_FALSE(got);
}

TEST(RwCell, AnExceptionLeavingAWriteSectionPoisonsTheCell) {
    RwCell<std::vector<int>> cell;
    { cell.write()->push_back(1); }
    EXPECT_FALSE(cell.is_poisoned());
    try {  // an exception caught inside the section does not poison
        // w outlives the inner catch and ends normally, so no exception passes through it.
        auto w = cell.write();
        try {
            throw std::runtime_error("inner");
        } catch (const std::exception&) {
        }
    } catch (...) {
    }
    EXPECT_FALSE(cell.is_poisoned());
    try {
        auto w = cell.write();
        w->push_back(2);
        // The push_back before the throw is not undone, hence size 2 below.
        throw std::runtime_error("half-done");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(cell.is_poisoned());
    EXPECT_EQ(cell.read()->size(), 2u);  // the state is still there to recover
    cell.clear_poison();
    EXPECT_FALSE(cell.is_poisoned());
    try {  // a reader that throws does not poison
        auto r = cell.read();
        throw std::runtime_error("reader");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(cell.is_poisoned());
}

}  // namespace
}  // namespace quilmet::runtime
