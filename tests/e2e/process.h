// Runs the built roomcast binary as a CI system would: a child process with
// an environment of the test's choosing, both logs captured.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace roomcast::test {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by the time limit or a signal
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
  long peakMemoryKiB = 0;  // the child's largest resident set
};

// The lines a run wrote to standard error, without their date headers;
// fails the test for a line without one.
std::vector<std::string> datedLines(const ProcessResult& result);

// The one line a run wrote to standard error, without its date header;
// fails the test when there is not exactly one dated line.
// The one line of the run's log, its "hint: " lines aside.
std::string onlyLine(const ProcessResult& result);

// Runs program with exactly env as its environment (nothing inherited) and
// kills it after limit.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A server process started by a test and stopped (SIGTERM, then SIGKILL) when
// the object goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool running() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Where a program is installed (PATH, then /usr/sbin and /sbin), or "".
std::string findProgram(const std::string& name);

// True when the test runs under CI, where a missing server program fails the
// test instead of skipping it.
bool underCi();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit);

// A fresh folder under TMPDIR (or /tmp) whose name starts with prefix, or ""
// when none can be made.
std::string makeTempFolder(const std::string& prefix);

// A port that was free a moment ago.
int freePort();

}  // namespace roomcast::test
