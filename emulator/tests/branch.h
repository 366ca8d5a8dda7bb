// Branching a test off a run it shares with others: the process forks, the
// child goes on from the shared state (its copy of every board, as the
// fork left it), and what the child's checks found comes back to the
// parent over a pipe, reported there as the test's own failures and
// properties. The emulation up to the branch point is then made once for
// all the tests that start from it.
#ifndef TAVREL_EMU_TESTS_BRANCH_H
#define TAVREL_EMU_TESTS_BRANCH_H

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace tavrel::emu::test {

namespace branch_detail {

inline int gPipe = -1;  // in a branch: where its results go

inline void sendField(std::string &out, const std::string &field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  out.append(reinterpret_cast<const char *>(&n), sizeof n);
  out += field;
}

inline bool takeField(const std::string &in, std::size_t &at, std::string &field) {
  uint32_t n = 0;
  if (in.size() - at < sizeof n) return false;
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  if (in.size() - at < n) return false;
  field.assign(in, at, n);
  at += n;
  return true;
}

inline void sendAll(const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(gPipe, data.data() + done, data.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace branch_detail

// A property of the running test (gtest's RecordProperty), from a branch too.
inline void record(const std::string &key, const std::string &value) {
  using namespace branch_detail;
  if (gPipe < 0) {
    ::testing::Test::RecordProperty(key, value);
    return;
  }
  std::string m = "P";
  sendField(m, key);
  sendField(m, value);
  sendAll(m);
}

// In a branch: hands `value` back to the parent, as inBranch's result.
inline void branchResult(const std::string &value) {
  using namespace branch_detail;
  if (gPipe < 0) return;
  std::string m = "R";
  sendField(m, value);
  sendAll(m);
}

// Runs `body` in a forked child and reports its failures and properties
// here; a child that dies, exits early or sends a report cut short fails
// the test. Returns the last value the child gave branchResult ("" for none).
inline std::string inBranch(const std::function<void()> &body) {
  using namespace branch_detail;
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for the branch";
    return "";
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "the branch could not fork";
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    close(fds[0]);
    gPipe = fds[1];
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // Nothing may leave the child but its report: an exception caught
      // by gtest would go on to run the next tests here.
      try {
        body();
      } catch (const std::exception &e) {
        ADD_FAILURE() << "the branch threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "the branch threw";
      }
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult &t = results.GetTestPartResult(i);
      std::string m = "F";
      sendField(m, t.file_name() != nullptr ? t.file_name() : "");
      sendField(m, std::to_string(t.line_number()));
      sendField(m, t.message());
      sendAll(m);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string in;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "the branch could not be waited for";
  std::string result;
  std::size_t at = 0;
  std::string a, b, c;
  while (at < in.size()) {
    const char kind = in[at++];
    if (kind == 'P' && takeField(in, at, a) && takeField(in, at, b)) {
      ::testing::Test::RecordProperty(a, b);
    } else if (kind == 'R' && takeField(in, at, a)) {
      result = a;
    } else if (kind == 'F' && takeField(in, at, a) && takeField(in, at, b) &&
               takeField(in, at, c)) {
      ADD_FAILURE_AT(a.empty() ? "unknown file" : a.c_str(), std::stoi(b)) << c;
    } else {
      ADD_FAILURE() << "the branch's report is cut short";
      break;
    }
  }
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the branch was killed by signal " << WTERMSIG(status);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the branch exited with status " << WEXITSTATUS(status);
  }
  return result;
}

}  // namespace tavrel::emu::test

#endif  // TAVREL_EMU_TESTS_BRANCH_H
