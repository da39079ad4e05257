#pragma once
// The program's run: the application object, the main window on the given
// component, SIGTERM/SIGINT closing it as the operator would, the loop.

#include <functional>

#include "app/FPellucast.h"

// Prepare, when given, sees the window before it is shown.
int qorRunPellucast(int& argc, char** argv, TFRMPellucast::TSeams Seams,
                    const std::function<void(TFRMPellucast&)>& Prepare = {});
