#include "google/qorHTTP_Google_FCM.h"

#include <cstdio>
#include <regex>

TqorHTTP_Google_Cloud_FCM_Client::TqorHTTP_Google_Cloud_FCM_Client(TqorComponent_Base* AOwner)
    : TqorHTTP_Google_Cloud_Client(AOwner) {
  GoogleCloudOptions().JWT().SetAPI_Endpoint(qorGoogleFCMBaseURL);
}

std::string TqorHTTP_Google_Cloud_FCM_Client::SendMessage(const std::string& aProject, const std::string& aPayload) {
  const std::string url = GetFCMBaseURL() + "/v1/projects/" + qorPercentEncodePathSegment(aProject) + "/messages:send";
  return DoRequest("POST", url, aPayload);
}

std::string qorFCMNoReplyExplanation(const std::string& Host, int Port, int64_t LimitMs) {
  std::string limit = std::to_string(LimitMs / 1000);
  if (LimitMs % 1000) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(LimitMs % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    limit += f;
  }
  const std::string host = Host.find(':') != std::string::npos && Host[0] != '[' ? "[" + Host + "]" : Host;
  return "No reply from " + host + ":" + std::to_string(Port) + " within " + limit +
         " s. The message may have been delivered: check before sending it again.";
}

std::string qorFCMNoReplyExplanation(const std::string& URL, int64_t LimitMs) {
  std::string protocol, host, path;
  int port = 443;
  if (!TqorHTTP2CLient_Base::ParseURL(URL, protocol, host, port, path)) host = URL;
  return qorFCMNoReplyExplanation(host, port, LimitMs);
}

std::optional<int64_t> qorNoReplyWithinLimitMs(const std::string& NoReplyReason) {
  // "No reply within 10000 ms", or with the server named, "No reply from
  // HOST:PORT within 10 s.": the limit ran out while the request was out.
  static const std::regex limit(R"(^No reply (?:from \S+ )?within ([0-9]+(?:\.[0-9]+)?) (ms|s)\b)");
  std::smatch m;
  if (!std::regex_search(NoReplyReason, m, limit)) return std::nullopt;
  const double n = std::stod(m[1].str());
  return static_cast<int64_t>(m[2] == "ms" ? n : n * 1000);
}
