#pragma once
// The TCP client: its options (http/qorTCP_Options.h) over a driver of its
// own (http/qorTCP_Driver.h, which has the threads and locks). It carries no
// protocol: what it reads is dropped. The request client
// (http/qorHTTP2_Client.h) is not one of these: it owns a driver itself and
// answers the driver's events with its HTTP/2 connection.

#include "http/qorTCP_Driver.h"
#include "http/qorTCP_Options.h"

class TqorTCPCLient_Common : public TqorTCPComponent, public TqorTCPClient_Options, private TqorTCPDriverEvents {
 public:
  explicit TqorTCPCLient_Common(TqorComponent_Base* AOwner = nullptr);
  ~TqorTCPCLient_Common() override;

  std::string Host() const { return FTransport.Host(); }
  void SetHost(const std::string& V) { FTransport.SetHost(V); }
  int Port() const { return FTransport.Port(); }
  void SetPort(int V) { FTransport.SetPort(V); }

  bool Active() const { return FTransport.Active(); }
  void SetActive(bool Value) { FTransport.SetActive(Value); }
  bool Connect(int aTimeout) { return FTransport.Connect(aTimeout); }
  bool Disconnect(int aTimeout) { return FTransport.Disconnect(aTimeout); }
  void AddCommand(TqorTCPCommands aCommand) { FTransport.AddCommand(aCommand); }
  void AddBytes(std::string ABytes) { FTransport.AddBytes(std::move(ABytes)); }
  void TakeBytes(std::string& Bytes) { FTransport.TakeBytes(Bytes); }

  std::string ConnectFailure() const { return FTransport.ConnectFailure(); }
  std::string NegotiatedALPN() const { return FTransport.NegotiatedALPN(); }
  int WatchDogTicks() const { return FTransport.WatchDogTicks(); }
  bool WatchDogRunning() const { return FTransport.WatchDogRunning(); }
  TqorTCPLogIntercept& LogIntercept() { return FTransport.LogIntercept(); }
  int64_t LastReceiveTick() const { return FTransport.LastReceiveTick(); }

 private:
  void LinkUp() override {}
  void LinkRead(const char*, size_t) override {}
  void LinkWritten(size_t) override {}
  void LinkEnded(TqorLinkEnding, const std::string&, const Exception*) override {}
  void LinkFailed(const std::string&, const Exception*) override {}
  void LinkClosed() override {}
  void LinkCommandDone(TqorTCPCommands, bool) override {}
  int LinkConnectBound() const override { return ConnectTimeout(); }

  TqorTCPDriver FTransport;
};
