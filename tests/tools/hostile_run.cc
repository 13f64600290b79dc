// Runs a command under a watchdog and reports how it ended and its peak memory:
//
//   hostile_run SECONDS LIMIT_MB DIR STDOUT STDERR -- COMMAND ARGS...
//
// The command runs in DIR, in a process group of its own, with standard input empty and
// its outputs in the files given; LIMIT_MB (when not 0) caps its address space, so that a
// runaway allocation fails instead of taking the machine's memory from everyone else. When
// it has not ended after SECONDS its whole group is killed. Prints one line:
// "exit N maxrss KB", "signal NAME maxrss KB" or "timeout maxrss KB".
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 8 || strcmp(argv[6], "--") != 0) {
    fprintf(stderr, "usage: hostile_run SECONDS LIMIT_MB DIR STDOUT STDERR -- COMMAND ARGS...\n");
    return 2;
  }
  const double seconds = atof(argv[1]);
  const long limitMb = atol(argv[2]);
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    setpgid(0, 0);
    if (limitMb > 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = (rlim_t)limitMb << 20;
      setrlimit(RLIMIT_AS, &limit);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(argv[3]) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[7], argv + 7);
    _exit(127);
  }
  setpgid(child, child);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  struct rusage usage;
  bool timedOut = false;
  for (;;) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double elapsed =
        (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    if (!timedOut && elapsed > seconds) {
      timedOut = true;
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
    }
    const struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // Whatever the command left running in its group goes with it.
  kill(-child, SIGKILL);
  if (timedOut)
    printf("timeout");
  else if (WIFSIGNALED(status))
    printf("signal %s", sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?");
  else
    printf("exit %d", WEXITSTATUS(status));
  printf(" maxrss %ld\n", usage.ru_maxrss);
  return 0;
}
