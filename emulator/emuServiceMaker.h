// Where pellucast-emulator makes what it answers (the FCM service of
// emuFCM.h): the service's options are registered beside the transport's,
// and the service is made once the port is known (its key files name the
// token URL).
#pragma once

#include <memory>
#include <string>

#include "emulator/emuService.h"

namespace CLI {
class App;
}

namespace emu {

class emuServiceMaker {
 public:
  emuServiceMaker();
  ~emuServiceMaker();
  void AddOptions(CLI::App& App);
  // PublicURL: "https://127.0.0.1:PORT", what clients reach the server at.
  std::unique_ptr<emuService> Make(const std::string& PublicURL);

  struct Impl;

 private:
  std::unique_ptr<Impl> FImpl;
};

}  // namespace emu
