// The order in which the peer lookup reads every process when no recent peer
// holds the socket: the most recently started first, whether or not the pid
// counter has wrapped since the machine's old processes started.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

extern "C" {
#include "peerfind.h"
}

namespace {

struct OrderCase {
  const char *what;
  std::vector<long> pids;  // as /proc lists them
  long last;               // the last pid handed out (0: unknown)
  std::vector<long> expected;
};

std::vector<long> ordered(std::vector<long> pids, long last) {
  peer_scan_order(pids.data(), pids.size(), last);
  return pids;
}

TEST(PeerScanOrder, LatestFirstWhateverTheWrap) {
  const OrderCase cases[] = {
      {"no wrap yet", {1, 250, 400, 900, 1200}, 1200, {1200, 900, 400, 250, 1}},
      {"wrapped: back from the last pid, then from pid_max",
       {1, 31000, 250, 450, 310, 32700},
       450,
       {450, 310, 32700, 31000, 250, 1}},
      {"the first pid after a wrap", {5000, 1, 300, 32767}, 300, {300, 32767, 5000, 1}},
      {"a pid just below the last", {32000, 7000, 6998, 2, 6999}, 7000, {7000, 6999, 6998, 32000, 2}},
      {"last pid unknown: newest by number", {400, 32700, 1, 900}, 0, {32700, 900, 400, 1}},
      {"nothing to order", {}, 500, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ordered(c.pids, c.last), c.expected) << c.what;
  }
}

// A client that started a moment ago comes before a long-running process
// with thousands of sockets, wherever the counter stands.
TEST(PeerScanOrder, RecentClientBeforeOldBusyProcess) {
  struct Case {
    long last, client, old_busy;
  } const cases[] = {{6924, 6920, 31500}, {320, 305, 32000}, {32760, 32759, 900}, {1500, 1499, 1498 + 30000}};
  for (const auto &c : cases) {
    std::vector<long> pids = {1, 150, c.old_busy, c.client};
    for (long p = 400; p < 32768; p += 997) {
      if (p != c.client && p != c.old_busy && p <= c.last) pids.push_back(p);
    }
    const auto order = ordered(pids, c.last);
    const auto at = [&](long pid) { return std::find(order.begin(), order.end(), pid) - order.begin(); };
    EXPECT_EQ(at(c.client), 0) << "last " << c.last;
    EXPECT_LT(at(c.client), at(c.old_busy)) << "last " << c.last;
    EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), pids.begin(), pids.end()));
  }
}

}  // namespace
