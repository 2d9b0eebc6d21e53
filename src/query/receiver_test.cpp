#include "query/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

// A receive that fails other than at the deadline ends the receiver at once, with the call that
// failed: retried, it would only fail again until the window closed.
TEST(ReceiveResponses, EndsAtAFailedReceiveAndNamesTheCall) {
  UdpSocket closed;  // no descriptor: every receive fails
  closed.family = AF_INET;
  QuerySettings settings;
  const Deadline deadline = std::chrono::steady_clock::now() + 10s;
  settings.window = deadline;
  RunState state(makeQueryEngine(settings));
  std::promise<Status> firstSent;
  std::future<Status> announced = firstSent.get_future();
  const ReplySeam seam = [](const std::vector<StatusReply>&) {};

  const ReceiveTotals totals = receiveResponses(closed, state, deadline, seam, firstSent);

  EXPECT_LT(std::chrono::steady_clock::now(), deadline - 5s) << "it waited for the window";
  EXPECT_EQ(totals.failure, "recvmmsg: Bad file descriptor");
  EXPECT_TRUE(announced.get().ok());
}

}  // namespace
