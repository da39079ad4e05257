// Request records kept for reuse: one taken again reads as a new record,
// and a reply gives back its record unless it was taken from it.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "http/qorHTTP2_Classes.h"

namespace {

TEST(HTTP2RecordPool, AKeptRecordComesBackAsNewAndARepliesRecordReturnsUnlessTaken) {
  auto pool = std::make_shared<TqorHTTP2RecordPool>();
  const TqorHTTP2Request fresh;

  auto used = pool->Take();
  TqorHTTP2Request* at = used.get();
  used->SetBearerAuthentication(true);
  used->SetBearerToken("secret-token");
  used->SetContentType("application/json");
  used->AddCookie("a", "b");
  used->CustomHeaders().Add("X-Extra: 1");
  used->SetID("0123456789abcdef0123456789abcdef");
  used->SetURL("/v1/projects/p/messages:send");
  used->SetMethod(h2mePost);
  used->SetRedirect(true);
  ASSERT_NE(used->HeaderLines(), fresh.HeaderLines());

  {
    auto reply = TqorHTTP2RecordPool::NewResponse(pool);
    reply->Request = std::move(used);
    auto holder = reply;  // the last holder's release is what gives it back
    reply.reset();
    EXPECT_EQ(pool->Kept(), 0u);
  }
  ASSERT_EQ(pool->Kept(), 1u);
  auto again = pool->Take();
  EXPECT_EQ(again.get(), at);
  EXPECT_EQ(again->HeaderLines(), fresh.HeaderLines());
  EXPECT_EQ(again->HeaderFields(), fresh.HeaderFields());
  EXPECT_TRUE(again->ID().empty());
  EXPECT_TRUE(again->URL().empty());
  EXPECT_EQ(again->Method(), h2meGet);
  EXPECT_FALSE(again->Redirect());
  EXPECT_EQ(again->Cookies().Count(), 0u);
  EXPECT_EQ(again->CustomHeaders().Count(), 0u);

  // Taken from the reply (as a sender that re-sends it does): it stays with the taker.
  {
    auto reply = TqorHTTP2RecordPool::NewResponse(pool);
    reply->Request = std::move(again);
    auto kept = std::move(reply->Request);
    reply.reset();
    EXPECT_EQ(pool->Kept(), 0u);
    EXPECT_EQ(kept.get(), at);
  }
  EXPECT_EQ(pool->Kept(), 0u);
}

}  // namespace
