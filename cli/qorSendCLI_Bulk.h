#pragma once
// Many messages through the bulk sender of google/.

#include <memory>
#include <string>

#include "cli/qorSendCLI_Credentials.h"
#include "cli/qorSendCLI_Run.h"

// An engine over the bulk sender with the run's options; Client gives the
// credentials and must outlive it.
std::unique_ptr<TqorSendEngine> qorNewBulkSendEngine(TqorSendCLI_FCMClient& Client, const std::string& Project,
                                                     const TqorSendCLI_Options& Options);
