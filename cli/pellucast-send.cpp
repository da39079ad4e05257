// pellucast-send: push messages through FCM from scripts, CI jobs and campaigns.

#include <exception>
#include <iostream>

#include "cli/qorSendCLI_Run.h"

int main(int argc, char** argv) {
  try {
    return qorSendMain(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pellucast-send: " << e.what() << "\n";
    return 2;
  }
}
