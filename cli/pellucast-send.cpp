// pellucast-send: push messages through FCM from scripts, CI jobs and campaigns.

#include <exception>
#include <iostream>

#include "cli/qorSendCLI_Run.h"
#include "common/qorProtect.h"

int main(int argc, char** argv) {
  // The window's protection key: the same per-user folder, so values the
  // window protected read here too.
  qorSetProtectProgramFolder("pellucast");
  try {
    return qorSendMain(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pellucast-send: " << e.what() << "\n";
    return 2;
  }
}
