// Runs a command and writes "user system maxrss_kb" of it (and of whatever it
// waited for) to a file, with microsecond resolution; GNU time rounds CPU to
// 10 ms, too coarse for CPU per message. A small C parent, because a child
// forked from a large one (a Python parent) starts with the parent's pages
// counted in its peak RSS. Exits with the command's status.
// Usage: rusage OUTFILE CMD [ARG...]
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rusage OUTFILE CMD [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "rusage: cannot fork: %s\n", strerror(errno));
    return 126;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    fprintf(stderr, "rusage: cannot run %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "rusage: cannot wait for %s: %s\n", argv[2], strerror(errno));
      return 126;
    }
  }
  FILE* f = fopen(argv[1], "w");
  if (!f || fprintf(f, "%ld.%06ld %ld.%06ld %ld\n", (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec,
                    (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec, ru.ru_maxrss) < 0 ||
      fclose(f) != 0) {
    fprintf(stderr, "rusage: cannot write %s: %s\n", argv[1], strerror(errno));
    return 126;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
