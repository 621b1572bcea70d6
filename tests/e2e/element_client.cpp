// The Node.js client as a child process: its configuration as one JSON
// argument, its JSON lines read as they come.
#include "tests/e2e/element_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/process.h"

namespace roomcast::test {
namespace {

// Drives one run of a Node.js script and gathers its results in run_. The constructor forks the
// child with a pipe each on standard output and standard error. waitUntilReady and finish both
// pump these pipes through readSome, which cuts standard output into lines for takeLine to sort
// into run_. waitUntilReady may come first and loses nothing, since whatever it reads stays in
// run_ for finish. reap ends every started run: it closes the pipes, collects the child and sets
// pid_ to -1, so a later finish or the destructor does nothing more.
nlohmann::json configuration(const Synapse& synapse, const ElementClientOptions& options) {
  nlohmann::json config = {{"homeserver", synapse.url()}, {"user", options.user}, {"password", options.password}};
  if (!options.store.empty()) config["store"] = options.store;
  if (options.crossSigning) config["crossSigning"] = true;
  if (options.createRoom) config["createRoom"] = *options.createRoom;
  if (!options.join.empty()) config["join"] = options.join;
  for (const auto& [room, content] : options.send) config["send"].push_back({{"room", room}, {"content", content}});
  if (options.await) {
    config["await"] = {{"sender", options.await->sender},
                       {"count", options.await->count},
                       {"timeoutMs", options.await->timeout.count()}};
    if (!options.await->room.empty()) config["await"]["room"] = options.await->room;
    if (!options.await->after.empty()) config["await"]["after"] = options.await->after;
  }
  return config;
}

// A missing key and a value of another type both give "", so a malformed line from the client
// yields empty fields instead of an exception.
std::string text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Absent or not a boolean is nullopt, kept apart from a false that the client did report.
std::optional<bool> flag(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

ElementEvent eventOf(const nlohmann::json& line) {
  ElementEvent e;
  e.raw = line;
  e.id = text(line, "id");
  e.type = text(line, "type");
  e.wireType = text(line, "wireType");
  e.encrypted = line.value("encrypted", false);
  e.content = line.value("content", nlohmann::json::object());
  e.wireContent = line.value("wireContent", nlohmann::json::object());
  e.decryptionError = text(line, "decryptionError");
  e.shield = text(line, "shield");
  e.shieldReason = text(line, "shieldReason");
  e.senderDevice = text(line, "senderDevice");
  const nlohmann::json verification = line.value("deviceVerification", nlohmann::json::object());
  // value() falls back to the empty object only when the key is absent; an explicit null comes
  // through and is skipped here.
  if (verification.is_object()) {
    e.signedByOwner = flag(verification, "signedByOwner");
    e.crossSigningVerified = flag(verification, "crossSigningVerified");
  }
  return e;
}

}  // namespace

std::string elementClientMissing() {
  if (findProgram("node").empty()) return "node (Node.js 20 or later) is not installed";
  const std::filesystem::path script = ELEMENT_CLIENT_SCRIPT;
  if (!std::filesystem::exists(script) || !std::filesystem::exists(script.parent_path() / "node_modules"))
    return "the element client is not installed in " + script.parent_path().string() +
           ": make synapse-test installs it (npm ci)";
  return "";
}

std::string ElementRun::describe() const {
  std::string out = "element client: exit " + std::to_string(exitStatus) + (timedOut ? " (killed: too slow)" : "");
  if (!ready.is_null()) out += ", ready " + ready.dump();
  for (const auto& e : events) out += "\n  event " + e.raw.dump();
  // The end of its log is what says why.
  constexpr size_t kShown = 8000;
  // Keeps the tail: of a 10000-byte log, substr(2000) shows the last 8000 bytes.
  out += "\n" + (standardError.size() > kShown ? standardError.substr(standardError.size() - kShown) : standardError);
  return out;
}

ElementClient::ElementClient(const Synapse& synapse, const ElementClientOptions& options) {
  const std::string node = findProgram("node");
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the pipe ends out of other programs the test process starts; a stray copy of a
  // write end would hold back end of file. The copies dup2 makes below lose the flag, so the
  // child's 1 and 2 survive execve.
  if (node.empty() || pipe2(out, O_CLOEXEC) != 0) {
    run_.standardError = "cannot start node";
    return;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    run_.standardError = "cannot start node";
    return;
  }
  std::vector<std::string> argv = {node, ELEMENT_CLIENT_SCRIPT, configuration(synapse, options).dump()};
  // Nothing of the test's environment but these: no proxy settings, so
  // that loopback is reached directly.
  std::vector<std::string> envp = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "NODE_NO_WARNINGS=1"};
  if (const char* debug = std::getenv("ELEMENT_CLIENT_DEBUG")) envp.push_back(std::string("ELEMENT_CLIENT_DEBUG=") + debug);
  // argp and envpp only point into argv and envp, which must stay unchanged until execve. All of
  // it is built before fork, because the child of a threaded process should not allocate memory.
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<char*> envpp;
  for (auto& e : envp) envpp.push_back(e.data());
  envpp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(node.c_str(), argp.data(), envpp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; 127 then shows up as exitStatus.
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report end of file and finish would
  // wait out its whole limit.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

ElementClient::~ElementClient() { reap(/*kill=*/true); }

void ElementClient::reap(bool kill) {
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  out_ = err_ = -1;
  if (pid_ <= 0) return;
  // The :: is needed because the parameter kill hides the system call.
  if (kill) ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // -1 stands for an end by signal or a run that timed out; otherwise it is the child's own
  // status.
  run_.exitStatus = WIFEXITED(status) && !run_.timedOut ? WEXITSTATUS(status) : -1;
}

void ElementClient::takeLine(const std::string& line) {
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure gives a discarded value, which is no object either. Such
  // a line goes into standardError, where describe can show it.
  if (!object.is_object()) {
    run_.standardError += "[not a JSON line on standard output] " + line + "\n";
    return;
  }
  if (object.contains("ready")) {
    run_.ready = object["ready"];
    readyLine_ = true;
  } else if (object.contains("room")) {
    run_.room = text(object, "room");
  } else if (object.contains("sent")) {
    run_.sent.push_back(text(object, "sent"));
  } else if (object.contains("event") && object["event"].is_object()) {
    run_.events.push_back(eventOf(object["event"]));
  }
}

// False means both pipes are closed, so nothing more can come. True says only that one is still
// open, not that anything was read: callers check the clock themselves.
bool ElementClient::readSome(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0 && err_ < 0) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return true;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(left)) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    // A reference, so that the -1 below lands in the member. poll ignores negative descriptors,
    // which lets the other pipe go on alone.
    int& fd = i == 0 ? out_ : err_;
    if (n <= 0) {
      close(fd);
      fd = -1;
      continue;
    }
    if (i == 1) {
      run_.standardError.append(buffer, static_cast<size_t>(n));
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    // A read can end in mid-line or hold several lines: from "A\nB\nC", A and B are taken and C
    // waits in pending_ for the rest.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      takeLine(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }
  return out_ >= 0 || err_ >= 0;
}

bool ElementClient::waitUntilReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!readyLine_ && std::chrono::steady_clock::now() < deadline)
    if (!readSome(deadline)) break;
  return readyLine_;
}

const ElementRun& ElementClient::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return run_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline)
    if (!readSome(deadline)) break;
  // A pipe still open here means the limit passed before the output ended. This must be set before
  // reap, which closes both pipes and reads timedOut for the exit status.
  run_.timedOut = out_ >= 0 || err_ >= 0;
  reap(/*kill=*/run_.timedOut);
  return run_;
}

ElementRun runElementClient(const Synapse& synapse, const ElementClientOptions& options,
                            std::chrono::milliseconds limit) {
  ElementClient client(synapse, options);
  // finish returns a reference into client, so the result is copied out before client is
  // destroyed.
  return client.finish(limit);
}

}  // namespace roomcast::test
