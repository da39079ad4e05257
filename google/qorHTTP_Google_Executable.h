#pragma once
// A subject token from a program an external_account file names: run
// without a shell, its answer read from its standard output (or from its
// output file while that answer holds), within a time limit.

#include <cstdint>
#include <string>

struct TqorSubjectTokenProgram {
  std::string Command;  // the program and its arguments, split at blanks
  int TimeoutMs = 30000;
  std::string OutputFile;                              // where the program keeps its answer; empty: none
  std::string Audience, TokenType, ImpersonatedEmail;  // handed to it in its environment
};

// The subject token, or Exception naming Whose and what went wrong (the
// token itself is never in the text).
std::string qorRunSubjectTokenProgram(const TqorSubjectTokenProgram& Program, int64_t NowUnix,
                                      const std::string& Whose);
