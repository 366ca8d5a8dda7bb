// tavrel-plan as a user runs it, for the tests: the binary (TAVREL_PLAN_EXE,
// set by the build) with these arguments, no shell in between; its exit
// status and what it wrote to standard output and standard error.
#ifndef TAVREL_TOOLS_PLAN_TESTS_PLAN_TOOL_RUN_H
#define TAVREL_TOOLS_PLAN_TESTS_PLAN_TOOL_RUN_H

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef TAVREL_PLAN_EXE
#error "TAVREL_PLAN_EXE names the tavrel-plan binary (set by the build)"
#endif

namespace tavrel::plan::test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drainPipe(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

inline ToolRun runPlanTool(const std::vector<std::string> &args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::string exe = TAVREL_PLAN_EXE;
    std::vector<std::string> copy = args;
    std::vector<char *> argv{exe.data()};
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun r;
  r.out = drainPipe(out[0]);  // stderr stays well under a pipe's buffer
  r.err = drainPipe(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace tavrel::plan::test

#endif  // TAVREL_TOOLS_PLAN_TESTS_PLAN_TOOL_RUN_H
