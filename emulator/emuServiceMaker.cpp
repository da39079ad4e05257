/*
 * Passes one options struct to option registration and later to service construction, so parsing
 * belongs between AddOptions and Make.
 */
#include "emulator/emuServiceMaker.h"

#include <CLI/CLI.hpp>

#include "emulator/emuFCM.h"

namespace emu {

struct emuServiceMaker::Impl {
  emuServiceOptions O;
};

emuServiceMaker::emuServiceMaker() : FImpl(std::make_unique<Impl>()) {}
emuServiceMaker::~emuServiceMaker() = default;

void emuServiceMaker::AddOptions(CLI::App& App) {
  emuAddServiceOptions(App, FImpl->O);
  App.footer(emuServiceHelp());
}

std::unique_ptr<emuService> emuServiceMaker::Make(const std::string& PublicURL) {
  // A URL already in the options wins; otherwise the caller's is stored.
  if (FImpl->O.PublicURL.empty()) FImpl->O.PublicURL = PublicURL;
  return emuMakeService(FImpl->O);
}

}  // namespace emu
