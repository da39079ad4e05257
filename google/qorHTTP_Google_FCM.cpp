#include "google/qorHTTP_Google_FCM.h"

TqorHTTP_Google_Cloud_FCM_Client::TqorHTTP_Google_Cloud_FCM_Client(TqorComponent_Base* AOwner)
    : TqorHTTP_Google_Cloud_Client(AOwner) {
  GoogleCloudOptions().JWT().SetAPI_Endpoint(qorGoogleFCMBaseURL);
}

std::string TqorHTTP_Google_Cloud_FCM_Client::SendMessage(const std::string& aProject, const std::string& aPayload) {
  return DoRequest("POST", qorFCMSendURL(GetFCMBaseURL(), aProject), aPayload);
}
