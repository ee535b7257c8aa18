/*
 * Fills the store backlog up to its bound while writer passes are held, then undoes this on
 * destruction. The write cost, the hold and the backlog are process-wide, so other stores feel
 * them too.
 */
#include "rc/testing/stalled_disk.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "kvdb/kvdb.hpp"
#include "kvdb/testing/disk.hpp"

namespace rc_test {

namespace {

std::filesystem::path made_dir() {
  std::string name = (std::filesystem::temp_directory_path() / "rc_stalled_XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so `name` then holds the real path.
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return name;
}

}  // namespace

StalledDisk::StalledDisk() : root_(made_dir()) {
  // A bound of a few keys (the write cost fixed), filled to the last unit a change of one key would pass.
  orvik_kvdb::testing::fix_write_cost(orvik_kvdb::Backlog::kBacklogTime.count() * 1'000'000'000LL /
                                     (8 * (orvik_kvdb::Backlog::kKeyCost + 1)));
  // Held before the store opens, so that no pass can drain keys during the filling.
  orvik_kvdb::testing::hold_passes(true);
  db_ = orvik_kvdb::FileDb::open(root_ / "stalled", std::chrono::milliseconds(10)).value();
  for (int k = 0; orvik_kvdb::backlog().pending + orvik_kvdb::Backlog::kKeyCost + 1 <= orvik_kvdb::backlog().bound;
       ++k) {
    EXPECT_TRUE(db_->set("k" + std::to_string(k), orvik_kvdb::Bytes::copy_of("v")));
  }
}

StalledDisk::~StalledDisk() {
  // Must come before the flush, which needs writer passes to empty the backlog.
  release();
  EXPECT_TRUE(db_->flush());
  db_.reset();
  orvik_kvdb::testing::fix_write_cost(0);
  std::filesystem::remove_all(root_);
}

void StalledDisk::release() { orvik_kvdb::testing::hold_passes(false); }

}  // namespace rc_test
