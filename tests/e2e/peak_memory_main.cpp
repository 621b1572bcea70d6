// peak_memory PROGRAM [ARGS...]: runs PROGRAM as its only child and, once it
// has ended, writes the child's peak resident memory (getrusage of
// RUSAGE_CHILDREN) as the last line of standard error:
//   peak resident KIB KiB
// and exits with the child's status. A child forked straight from a test
// would count the test's own pages, which it shares until its exec, in its
// peak; this launcher is small, so the figure is the program's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    execve(argv[1], argv + 1, environ);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 2;
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::fprintf(stderr, "peak resident %ld KiB\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
