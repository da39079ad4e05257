#include "google/qorHTTP_Google_Executable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/qorBase_Classes.h"

extern char** environ;

namespace {

using nlohmann::json;

struct TPipe {
  int Fd[2] = {-1, -1};
  ~TPipe() {
    for (int f : Fd)
      if (f >= 0) close(f);
  }
};

struct TSpawnActions {
  posix_spawn_file_actions_t A;
  TSpawnActions() { posix_spawn_file_actions_init(&A); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&A); }
};

// The answer's token, or nothing when it has expired (only then may the
// program be asked again); a failed answer raises.
bool TokenOf(const std::string& Text, int64_t NowUnix, bool NeedsExpiry, const std::string& Whose,
             const std::string& From, std::string& Token) {
  json j;
  try {
    j = json::parse(Text);
  } catch (const json::parse_error&) {
    throw Exception(Whose + ": " + From + " is not JSON.");
  }
  if (!j.is_object() || !j.contains("version") || !j.contains("success"))
    throw Exception(Whose + ": " + From + " lacks \"version\" or \"success\".");
  if (!j["success"].is_boolean() || !j["success"].get<bool>()) {
    const std::string code = j.value("code", std::string()), message = j.value("message", std::string());
    throw Exception(Whose + ": " + From + " says it failed: " + code + (message.empty() ? "" : " (" + message + ")"));
  }
  if (auto e = j.find("expiration_time"); e != j.end() && e->is_number_integer()) {
    if (e->get<int64_t>() <= NowUnix) return false;
  } else if (NeedsExpiry) {
    throw Exception(Whose + ": " + From + " has no \"expiration_time\", which an output file needs.");
  }
  const std::string type = j.value("token_type", std::string());
  const char* member = type == "urn:ietf:params:oauth:token-type:saml2" ? "saml_response" : "id_token";
  if (!j.contains(member) || !j[member].is_string() || j[member].get<std::string>().empty())
    throw Exception(Whose + ": " + From + " has no \"" + member + "\".");
  Token = j[member].get<std::string>();
  return true;
}

}  // namespace

std::string qorRunSubjectTokenProgram(const TqorSubjectTokenProgram& Program, int64_t NowUnix,
                                      const std::string& Whose) {
  std::string token;
  if (!Program.OutputFile.empty()) {
    std::ifstream in(Program.OutputFile, std::ios::binary);
    if (in) {
      std::ostringstream t;
      t << in.rdbuf();
      if (!t.str().empty() && TokenOf(t.str(), NowUnix, true, Whose, "the program's output file", token)) return token;
    }
  }
  std::vector<std::string> args;
  std::istringstream words(Program.Command);
  for (std::string w; words >> w;) args.push_back(w);
  if (args.empty()) throw Exception(Whose + ": its program's command is empty.");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + Program.Audience);
  env.push_back("GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + Program.TokenType);
  env.push_back("GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0");
  if (!Program.ImpersonatedEmail.empty())
    env.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" + Program.ImpersonatedEmail);
  if (!Program.OutputFile.empty()) env.push_back("GOOGLE_EXTERNAL_ACCOUNT_OUTPUT_FILE=" + Program.OutputFile);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  TPipe out;
  if (pipe2(out.Fd, O_CLOEXEC) != 0) throw Exception(Whose + ": no pipe for its program: " + std::strerror(errno));
  TSpawnActions actions;
  posix_spawn_file_actions_adddup2(&actions.A, out.Fd[1], 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions.A, nullptr, argv.data(), envp.data());
  if (rc != 0) throw Exception(Whose + ": its program " + args[0] + " cannot be started: " + std::strerror(rc));
  close(out.Fd[1]);
  out.Fd[1] = -1;

  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, Program.TimeoutMs));
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{out.Fd[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      timedOut = true;
      break;
    }
    char buf[4096];
    const ssize_t n = read(out.Fd[0], buf, sizeof buf);
    if (n > 0) {
      if (text.size() < (1 << 20)) text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut)
    throw Exception(Whose + ": its program " + args[0] + " gave no answer within " + std::to_string(Program.TimeoutMs) +
                    " ms and was stopped.");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw Exception(Whose + ": its program " + args[0] + " ended with status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ".");
  if (!TokenOf(text, NowUnix, !Program.OutputFile.empty(), Whose, "its program's answer", token))
    throw Exception(Whose + ": its program " + args[0] + " answered with a token that has expired.");
  return token;
}
