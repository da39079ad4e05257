#include "cli/send_cli_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace {

std::vector<std::string> ChildEnvironment(const SendRunOptions& O) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : O.Env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

SendOutcome RunSend(const std::vector<std::string>& Args, const SendRunOptions& O) {
  SendOutcome r;
  std::vector<std::string> argv = O.Prefix;
  argv.push_back(PELLUCAST_SEND_BINARY);
  argv.insert(argv.end(), Args.begin(), Args.end());
  const std::vector<std::string> envs = ChildEnvironment(O);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int ptyMaster = -1;
  std::string ptyName;
  if (O.StderrOnPty) {
    ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) throw std::runtime_error("pty");
    ptyName = ptsname(ptyMaster);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (!O.Cwd.empty() && chdir(O.Cwd.c_str()) != 0) _exit(126);
    const int in = open(O.StdinFile.empty() ? "/dev/null" : O.StdinFile.c_str(), O_RDONLY);
    if (in < 0) _exit(126);
    dup2(in, 0);
    dup2(out[1], 1);
    if (O.StderrOnPty) {
      setsid();
      const int slave = open(ptyName.c_str(), O_RDWR);
      if (slave < 0) _exit(126);
      dup2(slave, 2);
    } else {
      dup2(err[1], 2);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (O.OnStart) O.OnStart(pid);
  const int errFd = O.StderrOnPty ? ptyMaster : err[0];

  const auto deadline = std::chrono::steady_clock::now() + O.Bound;
  bool outOpen = true, errOpen = true, killed = false;
  size_t reported = 0, reportedErr = 0;
  while (outOpen || errOpen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "pellucast-send ran longer than " << O.Bound.count() << " s: killed";
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // A pseudo-terminal reads EIO once the child's side is closed.
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? r.Out : r.Err).append(buf, static_cast<size_t>(n));
      if (i == 0 && O.CloseStdoutAfter &&
          static_cast<size_t>(std::count(r.Out.begin(), r.Out.end(), '\n')) >= O.CloseStdoutAfter) {
        close(out[0]);
        out[0] = -1;
        outOpen = false;
      }
    }
    if (O.OnLines) {
      std::vector<std::string> lines;
      size_t start = 0;
      for (size_t lf; (lf = r.Out.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(r.Out.substr(start, lf - start));
      if (lines.size() != reported || r.Err.size() != reportedErr) {
        reported = lines.size();
        reportedErr = r.Err.size();
        O.OnLines(pid, lines, r.Err);
      }
    }
  }
  if (out[0] >= 0) close(out[0]);
  close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) return r;
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::vector<std::pair<std::string, nlohmann::json>> lines;
  size_t start = 0;
  for (size_t lf; (lf = r.Out.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = r.Out.substr(start, lf - start);
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    lines.emplace_back(std::move(line), std::move(j));
  }
  // Results come as they become known; the input's line ties each to its input.
  auto lineOf = [](const nlohmann::json& J) {
    return J.is_object() && J.contains("line") && J["line"].is_number_integer() ? J["line"].get<int64_t>() : INT64_MAX;
  };
  std::stable_sort(lines.begin(), lines.end(),
                   [&](const auto& A, const auto& B) { return lineOf(A.second) < lineOf(B.second); });
  for (auto& [text, j] : lines) {
    r.Lines.push_back(std::move(text));
    r.JSON.push_back(std::move(j));
  }
  return r;
}
