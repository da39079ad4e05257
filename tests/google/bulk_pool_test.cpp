// One kept connection of the bulk sender against the Google emulator: what
// is staged goes out on the connection's own thread, within the stream cap,
// and each attempt's fate reaches the inbox.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "emulator_fixture.h"
#include "google/qorHTTP_Google_Bulk_Pool.h"

namespace {

using namespace emulator_fixture;
using TEvent = TqorFCMBulkInbox::TEvent;

// Drives a link through its whole path against a running emulator, and once with no connection at
// all. Requests are staged by serial and kicked off; Collect then plays the consumer of the inbox,
// and the events are matched by serial with what was staged and with what the emulator recorded.
// The second test covers the queue alone, which has to keep its requests while nothing can carry
// them.
const std::string kPath = "/v1/projects/demo-project/messages:send";

std::shared_ptr<const TqorHTTP2Request> Template() {
  auto t = std::make_shared<TqorHTTP2Request>();
  t->SetAccept("application/json");
  t->SetContentType("application/json");
  t->SetBearerAuthentication(true);
  t->SetBearerToken("pooltest-token");
  return t;
}

// The template is shared by all requests, while the body is made per serial: serial 3 gives
// {"message": {"token": "dev-3"}}.
TqorFCMBulkLink::TStaged Staged(uint64_t Serial, const std::shared_ptr<const TqorHTTP2Request>& T) {
  return {Serial, T,
          std::make_shared<const std::string>(R"({"message": {"token": "dev-)" + std::to_string(Serial) + R"("}})")};
}

// Events until Done says enough, each wait bounded.
std::vector<TEvent> Collect(TqorFCMBulkInbox& Inbox, const std::function<bool(const std::vector<TEvent>&)>& Done) {
  std::vector<TEvent> all;
  // One limit for the whole collection, not 20 s per wait. When it passes, what has arrived so far
  // is returned and the caller's checks fail.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock l(Inbox.Lock);
  while (!Done(all) && std::chrono::steady_clock::now() < until) {
    Inbox.Waiting = true;
    // Testing the queue makes a spurious wake-up harmless, and events that came before the wait
    // are taken at once.
    Inbox.Wake.wait_until(l, until, [&] { return !Inbox.Events.empty(); });
    Inbox.Waiting = false;
    for (auto& e : Inbox.Events) all.push_back(std::move(e));
    Inbox.Events.clear();
  }
  return all;
}

TEST(BulkPool, StagedRequestsGoOutWithinTheCapAndEveryReplyReachesTheInbox) {
  Material material;
  Emulator emulator(material, {"--accept-token-prefix", "pooltest-"});
  TqorFCMBulkInbox inbox;
  // The 2 here and the 7 given to Open come back in each event as Link and Generation; the 3 is
  // the cap that Free reports at the end.
  TqorFCMBulkLink link(inbox, 2, kPath, 3);
  link.TLSOptions().SetRootCertFile(material.CA.CAFile());
  link.SetConnectTimeout(10000);
  ASSERT_TRUE(link.Open(emulator.Base(), 7)) << link.ConnectFailure();
  // One stream until the peer's settings are known.
  EXPECT_EQ(link.Free(), 1);
  const auto t = Template();
  constexpr uint64_t kCount = 8;
  for (uint64_t s = 1; s <= kCount; ++s) link.Stage(Staged(s, t));
  link.Kick();
  const auto events = Collect(inbox, [](const std::vector<TEvent>& All) {
    return std::count_if(All.begin(), All.end(), [](const TEvent& e) { return e.Kind == TEvent::Reply; }) >=
           static_cast<long>(kCount);
  });
  std::set<uint64_t> submitted, replied;
  std::set<int32_t> streams;
  for (const auto& e : events) {
    EXPECT_EQ(e.Link, 2);
    EXPECT_EQ(e.Generation, 7u);
    if (e.Kind == TEvent::Submitted) {
      submitted.insert(e.Serial);
      // HTTP/2 does not reuse a stream id on a connection, so eight requests must leave eight
      // different ids.
      streams.insert(e.Stream);
    } else if (e.Kind == TEvent::Reply) {
      EXPECT_EQ(e.Status, 200) << e.Body;
      EXPECT_TRUE(submitted.count(e.Serial)) << "a reply before its submission: " << e.Serial;
      EXPECT_TRUE(replied.insert(e.Serial).second) << "two replies for " << e.Serial;
    } else {
      ADD_FAILURE() << "unexpected event " << e.Kind << " " << e.Message;
    }
  }
  EXPECT_EQ(submitted.size(), kCount);
  EXPECT_EQ(replied.size(), kCount);
  EXPECT_EQ(streams.size(), kCount);
  // Every stream ended; the cap is the link's own, below the peer's.
  EXPECT_EQ(link.StagedCount(), 0u);
  EXPECT_EQ(link.Free(), 3);
  // The peer's side: each message once, each accepted.
  uint64_t accepted = 0;
  for (const auto& r : emulator.Requests("send")) accepted += r["status"] == 200 ? 1 : 0;
  EXPECT_EQ(accepted, kCount);
  // The total is compared as well as the accepted ones, so an extra request that was refused would
  // also show.
  EXPECT_EQ(emulator.Requests("send").size(), kCount);
}

TEST(BulkPool, ALinkThatIsNotUpKeepsWhatIsStagedInOrder) {
  TqorFCMBulkInbox inbox;
  TqorFCMBulkLink link(inbox, 0, kPath, 100);
  const auto t = Template();
  // Serials out of numeric order, so that a queue sorting them to 3, 5, 9 would be noticed.
  for (uint64_t s : {5, 3, 9}) link.Stage(Staged(s, t));
  std::vector<TEvent> out;
  link.Drain(out);  // no connection: nothing leaves
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(link.CanDrain() && link.HTTP2Connection());
  EXPECT_EQ(link.StagedCount(), 3u);
  EXPECT_EQ(link.TakeStaged(), (std::vector<uint64_t>{5, 3, 9}));
  EXPECT_EQ(link.StagedCount(), 0u);
}

}  // namespace
