/*
 * Checks the leasing of software ids 1 to 15 for each HID node. A lease takes an entry in the
 * table and normally also a lock on a file named after the node key and the id, so ids held
 * through another open file are passed over. Dropping the lease object gives up both. The last
 * tests cover leasing without lock files and from several threads at once.
 */
#include "quilmet/hid/software_id.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quilmet/hid/backend.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::hid {
namespace {

constexpr std::string_view kNode = "RegistryEntryId(4294968123)";

class SoftwareIdLeaseTest : public ::testing::Test {
protected:
    std::string key() const { return hid_node_lock_key(kNode); }
    std::filesystem::path file(std::uint8_t id) const { return dir / software_id_lock_file_name(key(), id); }
    // Another holder: a separate open file of the same lock file.
    LockFile hold_elsewhere(std::uint8_t id) {
        auto r = lock_node_file(dir, software_id_lock_file_name(key(), id));
        EXPECT_TRUE(r && std::holds_alternative<LockFile>(*r));
        // The lock lasts as long as the returned object, so a caller has to keep it in a variable.
        return std::move(std::get<LockFile>(*r));
    }

    // The order matters: dir is built from tmp and table from dir, and in reverse the table goes
    // before the folder it uses.
    testing::TempDir tmp{"nodeopen-lease"};
    std::filesystem::path dir = tmp.path() / "quilmet-locks";
    std::shared_ptr<SoftwareIdLeaseTable> table = SoftwareIdLeaseTable::over_directory(dir);
};

TEST_F(SoftwareIdLeaseTest, LowestFreeIdsWithTheirLockFiles) {
    EXPECT_EQ(software_id_lock_file_name("node-00000000000000ff", 1), "node-00000000000000ff-sw-01");
    auto first = table->lease(kNode);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->software_id(), 1);
    EXPECT_EQ(first->node_key(), key());
    EXPECT_TRUE(first->lock_file().has_value());
    EXPECT_TRUE(std::filesystem::exists(file(1)));
    auto second = table->lease(kNode);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->software_id(), 2);
    EXPECT_TRUE(table->contains(key(), 1));
    EXPECT_TRUE(table->contains(key(), 2));
    // Another node draws from its own ids.
    auto other = table->lease("RegistryEntryId(7)");
    ASSERT_TRUE(other);
    // Id 1 is free here although ids 1 and 2 are leased on kNode.
    EXPECT_EQ(other->software_id(), 1);
}

TEST_F(SoftwareIdLeaseTest, IdsHeldByAnotherHolderAreSkipped) {
    auto one = hold_elsewhere(1);
    auto two = hold_elsewhere(2);
    auto lease = table->lease(kNode);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->software_id(), 3);
    // The two skipped ids leave no entries in the table; only the lease of id 3 counts.
    EXPECT_EQ(table->size(), 1U);
}

TEST_F(SoftwareIdLeaseTest, SixteenthLeaseFailsAndLeavesTheTableAlone) {
    std::vector<std::unique_ptr<SoftwareIdLease>> leases;
    for (int i = 1; i <= 15; ++i) {
        leases.push_back(table->lease(kNode));
        ASSERT_TRUE(leases.back());
        EXPECT_EQ(leases.back()->software_id(), i);
    }
    EXPECT_EQ(table->lease(kNode), nullptr);
    // The failed attempt must not leave an entry behind, so the size is still 15.
    EXPECT_EQ(table->size(), 15U);
    // Busy ids count as taken too.
    leases.pop_back();
    // The lease of id 15 has to go first, or its lock would still be held. Now the table has 14
    // entries, yet the busy file leaves no id free.
    auto fifteen = hold_elsewhere(15);
    EXPECT_EQ(table->lease(kNode), nullptr);
    EXPECT_EQ(table->size(), 14U);
}

TEST_F(SoftwareIdLeaseTest, ReleasedIdIsLeasedAgainFromTheSameFile) {
    auto first = table->lease(kNode);
    auto second = table->lease(kNode);
    struct stat before{};
    // The inode is noted to show that a release leaves the file in place. If it were deleted and
    // made anew, two holders could lock different files under one name.
    ASSERT_EQ(::stat(file(1).c_str(), &before), 0);
    first.reset();
    EXPECT_FALSE(table->contains(key(), 1));
    {
        // The release closed the file, so its lock is free.
        auto probe = lock_node_file(dir, software_id_lock_file_name(key(), 1));
        // This lock must end with the block. Held longer, it would make id 1 busy, and with id 2
        // still leased the next lease would get 3.
        ASSERT_TRUE(probe);
        EXPECT_TRUE(std::holds_alternative<LockFile>(*probe));
    }
    auto again = table->lease(kNode);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->software_id(), 1);
    struct stat after{};
    ASSERT_EQ(::stat(file(1).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SoftwareIdLeaseTest, UnusableDirectoryWarnsOnceAndLeasesWithoutFiles) {
    // A plain file where a parent folder is needed makes creation fail for root as well, which a
    // permission change would not.
    std::ofstream(tmp.path() / "plain-file") << "x";
    auto unusable = SoftwareIdLeaseTable::over_directory(tmp.path() / "plain-file" / "quilmet-locks");
    // Capturing starts after the table is built, so the expected warning has to come from leasing.
    testing::LogCapture logs;
    auto first = unusable->lease(kNode);
    auto second = unusable->lease(kNode);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->software_id(), 1);
    EXPECT_EQ(second->software_id(), 2);
    // Without a lock file only the table keeps ids apart, so they are distinct just within this
    // table.
    EXPECT_FALSE(first->lock_file().has_value());
    first.reset();
    auto third = unusable->lease(kNode);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->software_id(), 1);

    auto lines = logs.find(kLockDirUnusableText, kTransportTarget);
    // Three leases were made, but the unusable folder is reported once.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(*lines[0].field("dir"), (tmp.path() / "plain-file" / "quilmet-locks").string());
    EXPECT_EQ(*lines[0].field("error"), "Not a directory (os error 20)");
}

TEST_F(SoftwareIdLeaseTest, ConcurrentLeasesOfOneNodeGetDistinctIds) {
    // The vector has its full size before the threads start, so the slots do not move, and each
    // thread writes only its own.
    std::vector<std::unique_ptr<SoftwareIdLease>> leases(8);
    std::vector<std::thread> threads;
    for (auto& slot : leases) threads.emplace_back([&] { slot = table->lease(kNode); });
    for (auto& t : threads) t.join();
    std::set<int> ids;
    for (const auto& l : leases) {
        ASSERT_TRUE(l);
        ids.insert(l->software_id());
    }
    // Eight leases must give exactly 1 to 8: no id twice and none skipped.
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace quilmet::hid
