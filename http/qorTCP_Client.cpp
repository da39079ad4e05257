/*
 * Binds the client to its driver and shuts that down at destruction.
 */
#include "http/qorTCP_Client.h"

TqorTCPCLient_Common::TqorTCPCLient_Common(TqorComponent_Base* AOwner)
    : TqorTCPComponent(AOwner), FTransport(*this, *this, this) {}

TqorTCPCLient_Common::~TqorTCPCLient_Common() { FTransport.Shutdown(); }
