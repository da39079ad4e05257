#pragma once
// What the main window needs of its FCM component. The window talks to the
// component only through this view, so a test can hand it a component of
// its own (one pointed at an emulator, or one whose send it controls).

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "google/qorHTTP_Google_Cloud.h"
#include "google/qorHTTP_Google_FCM.h"

class TPellucastComponent {
 public:
  virtual ~TPellucastComponent() = default;

  virtual TqorHTTP_Google_Cloud_Options& GoogleCloudOptions() = 0;
  virtual TqorGoogleCloudLogFile& LogFile() = 0;
  // Blocks until the reply is in; runs on the window's send thread.
  virtual std::string SendMessage(const std::string& aProject, const std::string& aPayload) = 0;
  // Empty when the last send got a reply of any status; otherwise why none
  // came. Read on the send thread, right after SendMessage.
  virtual std::string NoReplyReason() const = 0;
  // The last reply's Retry-After header; empty when it had none. Read on the
  // send thread, right after SendMessage.
  virtual std::string RetryAfter() const { return {}; }
  // The last reply's HTTP status; 0 when none came or it is not known. Read
  // on the send thread, right after SendMessage.
  virtual int ReplyStatus() const { return 0; }
  // Where the messages go (scheme, host and port), for what the window says
  // about a send that got no reply.
  virtual std::string FCMBaseURL() const { return qorGoogleFCMBaseURL; }
  virtual void LoadSettingsFromFile(const std::string& aFileName) = 0;
  virtual bool RefreshToken(const std::string& aToken) = 0;
  // Told (on any thread) when the component has obtained a token, with the
  // refresh token that came with it (empty when none came). The window says
  // what it waits for, and keeps a sign-in's refresh token.
  virtual void SetOnTokenArrived(std::function<void(const std::string& RefreshToken)> Handler) = 0;
  // Forgets every token it holds; the next OAuth2 send signs in again.
  // Not while a send runs.
  virtual void SignOut() = 0;
  // From the window's thread while a send runs: ends the browser sign-in
  // that send waits for; the send then raises EAuthenticationError with
  // qorSignInCancelledError and sends nothing.
  virtual void CancelSignIn() = 0;
  // The proxy every request of the next sends goes through. Not while a send runs.
  virtual void SetProxy(const TqorProxySettings& Proxy) = 0;
};

// The refresh token of a token reply (JSON), or empty text.
std::string qorRefreshTokenOf(const std::string& TokenReply);

// Wraps any component class with the FCM client's operations (the real one,
// or a test subclass of it).
template <class T>
class TPellucastComponentOf : public TPellucastComponent {
 public:
  explicit TPellucastComponentOf(std::unique_ptr<T> Component) : FComponent(std::move(Component)) {}

  T& Component() { return *FComponent; }

  TqorHTTP_Google_Cloud_Options& GoogleCloudOptions() override { return FComponent->GoogleCloudOptions(); }
  TqorGoogleCloudLogFile& LogFile() override { return FComponent->LogFile(); }
  std::string SendMessage(const std::string& aProject, const std::string& aPayload) override {
    return FComponent->SendMessage(aProject, aPayload);
  }
  std::string NoReplyReason() const override { return FComponent->NoReplyReason(); }
  std::string RetryAfter() const override { return FComponent->ReplyHeader("retry-after"); }
  int ReplyStatus() const override { return std::atoi(FComponent->ReplyHeader(":status").c_str()); }
  std::string FCMBaseURL() const override { return FComponent->FCMBaseURL(); }
  void LoadSettingsFromFile(const std::string& aFileName) override { FComponent->LoadSettingsFromFile(aFileName); }
  bool RefreshToken(const std::string& aToken) override { return FComponent->RefreshToken(aToken); }
  void SetOnTokenArrived(std::function<void(const std::string& RefreshToken)> Handler) override {
    if (!Handler) {
      FComponent->SetOnAuthToken(nullptr);
      return;
    }
    // An OAuth2 source's Data is the token endpoint's reply.
    FComponent->SetOnAuthToken([Handler](TqorPersistent*, const std::string&, const std::string&,
                                         const std::string& Data) { Handler(qorRefreshTokenOf(Data)); });
  }
  // Releasing the request client drops the tokens it holds; the OAuth2 client
  // forgets its refresh token when it next starts a sign-in.
  void SignOut() override { FComponent->Clear(); }
  void CancelSignIn() override { FComponent->CancelSignIn(); }
  void SetProxy(const TqorProxySettings& Proxy) override { FComponent->SetProxy(Proxy); }

 private:
  std::unique_ptr<T> FComponent;
};

using TPellucastComponentFactory = std::function<std::unique_ptr<TPellucastComponent>()>;

// The program's component: the FCM client talking to Google.
std::unique_ptr<TPellucastComponent> qorMakePellucastComponent();
