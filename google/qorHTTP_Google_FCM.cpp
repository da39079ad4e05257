#include "google/qorHTTP_Google_FCM.h"

std::string qorPercentEncodePathSegment(std::string_view Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

TqorHTTP_Google_Cloud_FCM_Client::TqorHTTP_Google_Cloud_FCM_Client(TqorComponent_Base* AOwner)
    : TqorHTTP_Google_Cloud_Client(AOwner) {
  GoogleCloudOptions().JWT().SetAPI_Endpoint(qorGoogleFCMBaseURL);
}

std::string TqorHTTP_Google_Cloud_FCM_Client::SendMessage(const std::string& aProject, const std::string& aPayload) {
  const std::string url = GetFCMBaseURL() + "/v1/projects/" + qorPercentEncodePathSegment(aProject) + "/messages:send";
  return DoRequest("POST", url, aPayload);
}
