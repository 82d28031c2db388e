// Starts N idle processes for the scale benchmarks: forks N children that
// pause until a signal ends them, writes their pids one a line to the file
// given, then prints "ready N" on standard output and reaps the children as
// they end. It exits once the last child has gone; the caller ends the
// children by pid. A child also ends when this parent dies, so none is left
// behind by a caller that was killed.
//   idle-processes N PIDFILE [distinct]
// With "distinct" every child takes a name of its own ("idle-1", "idle-2",
// ...), so that each makes a process record of its own.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "distinct") == 0)) {
    fprintf(stderr, "usage: %s N PIDFILE [distinct]\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  const long n = strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || n < 0 || n > 1000000) {
    fprintf(stderr, "%s: bad count %s\n", argv[0], argv[1]);
    return 2;
  }
  FILE* pids = fopen(argv[2], "w");
  if (pids == NULL) {
    perror(argv[2]);
    return 1;
  }
  const pid_t parent = getpid();
  long started = 0;
  for (; started < n; ++started) {
    const pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      break;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      if (argc == 4) {
        char name[16];
        snprintf(name, sizeof name, "idle-%ld", started + 1);
        prctl(PR_SET_NAME, name);
      }
      for (;;) pause();
    }
    fprintf(pids, "%d\n", (int)pid);
  }
  if (fclose(pids) != 0) perror(argv[2]);
  printf("ready %ld\n", started);
  fflush(stdout);
  for (;;) {
    if (wait(NULL) < 0 && errno == ECHILD) break;
  }
  return started == n ? 0 : 1;
}
