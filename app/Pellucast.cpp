// The program: the main window on the FCM component talking to Google.

#include "app/PellucastRun.h"

int main(int argc, char** argv) {
  TFRMPellucast::TSeams seams;
  seams.Component = qorMakePellucastComponent;
  return qorRunPellucast(argc, argv, std::move(seams));
}
