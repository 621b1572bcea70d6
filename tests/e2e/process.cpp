// Child processes for the end-to-end tests.
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <cstring>
#include <thread>

namespace roomcast::test {

namespace {

// Builds the null-terminated pointer array that execve and execv take. The pointers aim into the
// strings of texts, so that vector must outlive the result and stay unchanged: adding to it could
// move the strings.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit) {
  ProcessResult result;
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these descriptors out of any other program the test starts meanwhile; one that
  // inherited a write end would hold off the end of file awaited below. The copies dup2 makes on 1
  // and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
  // Built before the fork, so that the child allocates nothing: after a fork from a process with
  // several threads, another thread's lock on the heap may stay held for good.
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(program.c_str(), argvp.data(), envpp.data());
    // Reached only when execve fails. 127 is what a shell reports for a command not found, and
    // _exit skips the exit handlers and stream buffers copied from the test.
    _exit(127);
  }
  // While the parent held a write end open, its reads would see no end of file even after the
  // child had exited.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained together, since a child blocked on a full one would never finish. The
  // loop ends at the end of file of both or at the limit.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe can keep its place in the array.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.standardOutput : result.standardError).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child alone; getrusage would give the largest of all children
  // waited for so far. Linux counts ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  result.peakMemoryKiB = usage.ru_maxrss;
  result.exitStatus = WIFEXITED(status) && !result.timedOut ? WEXITSTATUS(status) : -1;
  return result;
}

// Splits at line feeds; a last line without one counts too. "2026/12/22 09:14:03 oops" comes back
// as "oops"; a line without the header fails the test but is still returned as it stands.
std::vector<std::string> datedLines(const ProcessResult& r) {
  static const std::regex header("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < r.standardError.size()) {
    size_t end = r.standardError.find('\n', start);
    if (end == std::string::npos) end = r.standardError.size();
    const std::string line = r.standardError.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, header)) << r.standardError;
    lines.push_back(std::regex_replace(line, header, ""));
    start = end + 1;
  }
  return lines;
}

// The hints are dropped after datedLines has checked their headers as well. A wrong count fails
// the test without ending it, so the caller gets the last line, or "" when there is none.
std::string onlyLine(const ProcessResult& r) {
  std::vector<std::string> lines = datedLines(r);
  std::erase_if(lines, [](const std::string& line) { return line.rfind("hint: ", 0) == 0; });
  EXPECT_EQ(lines.size(), 1u) << r.standardError;
  return lines.empty() ? "" : lines.back();
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvp = pointers(argv);
  // execv passes on the test's own environment, unlike runProcess. With
  // ROOMCAST_TEST_SERVER_OUTPUT set to whatever value, the server writes to the test's output.
  pid_ = fork();
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (!std::getenv("ROOMCAST_TEST_SERVER_OUTPUT")) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv(program.c_str(), argvp.data());
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 100 rounds of 20 ms give the server about 2 s to end after SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ServerProcess::running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string candidate = path.substr(start, colon - start) + "/" + name;
    // An empty entry, as in "/usr/bin::/bin", is skipped rather than read as the current folder.
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, because the state of one whose connect failed is unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string makeTempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern then holds the folder's real name.
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose one; getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace roomcast::test
