#pragma once
// A clock the test moves, and a token source whose behaviour the test decides.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/qorDateTime.h"
#include "common/qorHTTP_Classes.h"

// Replaces the clock for the life of the object; Advance moves it.
class TestClock {
 public:
  TestClock() : FNow(std::chrono::system_clock::now().time_since_epoch().count()) {
    qorSetClock(
        [this] { return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(FNow.load())); });
  }
  ~TestClock() { qorSetClock(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  template <class D>
  void Advance(D By) {
    FNow += std::chrono::duration_cast<std::chrono::system_clock::duration>(By).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> FNow;
};

// A token source that does what the test tells it on Start and Refresh.
class FakeTokenSource : public TqorHTTPComponentClientAuthToken_Base {
 public:
  std::function<void(FakeTokenSource&)> OnStart;
  std::atomic<int> Starts{0};
  std::vector<std::string> Refreshes;
  int64_t Renewal = 0;

  void Start() override {
    ++Starts;
    if (OnStart) OnStart(*this);
  }
  void Refresh(const std::string& aRefreshToken) override {
    Refreshes.push_back(aRefreshToken);
    Deliver("Bearer", "refreshed-with-" + aRefreshToken);
  }
  int64_t TokenRenewalSeconds() const override { return Renewal; }

  void Deliver(const std::string& Type, const std::string& Token) { DoAuthToken(Type, Token, ""); }
  void Fail(const std::string& Error, const std::string& Description) { DoAuthTokenError(Error, Description, ""); }
};
