#pragma once
// Log options of the TCP client.

#include "common/qorSocket_Classes.h"

class TqorTCPLogFile : public TqorSocketLogFile {};
