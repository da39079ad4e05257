#include "app/PellucastComponent.h"
#include "google/qorHTTP.h"

std::unique_ptr<TPellucastComponent> qorMakePellucastComponent() {
  return std::make_unique<TPellucastComponentOf<TqorHTTPGoogleCloud_FCM_Client>>(
      std::make_unique<TqorHTTPGoogleCloud_FCM_Client>());
}
