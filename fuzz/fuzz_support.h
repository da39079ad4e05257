#pragma once
// Shared pieces of the fuzz targets: a private scratch folder, file writing,
// and the checks that turn a broken property into a crash libFuzzer reports.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/qorBase_Classes.h"

namespace fuzz {

// Reports a broken property with the values involved, then aborts so the
// input is kept as a crash.
[[noreturn]] inline void Fail(const char* What, std::string_view A = {}, std::string_view B = {}) {
  std::fprintf(stderr, "\n*** property broken: %s\n", What);
  if (!A.empty()) std::fprintf(stderr, "    first:  [%.*s]\n", static_cast<int>(A.size()), A.data());
  if (!B.empty()) std::fprintf(stderr, "    second: [%.*s]\n", static_cast<int>(B.size()), B.data());
  std::abort();
}

inline void Check(bool Holds, const char* What, std::string_view A = {}, std::string_view B = {}) {
  if (!Holds) Fail(What, A, B);
}

// Runs Body; the components' own exceptions (Exception and its kinds) are an
// accepted outcome, anything else escaping is a fault. Returns true when Body
// finished without an exception.
template <class F>
bool OnlyOwnExceptions(const char* Where, F&& Body) {
  try {
    Body();
    return true;
  } catch (const Exception&) {
    return false;
  } catch (const std::exception& e) {
    Fail(Where, "foreign exception escaped", e.what());
  } catch (...) {
    Fail(Where, "unknown exception escaped");
  }
}

// A folder of this process's own, removed at exit; nothing touches the
// user's real files.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellucast-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Fail("cannot make a scratch folder", tmpl);
    static std::filesystem::path keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return keep;
  }();
  return dir;
}

inline void WriteFile(const std::filesystem::path& Path, std::string_view Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!out) Fail("cannot write a scratch file", Path.string());
}

inline std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fuzz
