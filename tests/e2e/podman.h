// Podman for the tests that need a root file system of their own: the
// container image, and real peers that Debian bookworm lacks or cannot
// install beside the others. Everything podman keeps lives in one folder
// that goes with the object; only the mmdebstrap tarballs stay, in the build
// folder, so that a second run fetches nothing.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace roomcast::test {

// The environment variables that reach Debian's archive through a proxy on
// a machine that needs one, added to env.
std::map<std::string, std::string> withProxies(std::map<std::string, std::string> env);

// "" when podman, runc and mmdebstrap are installed; otherwise which one is
// not, and that target (make image-test, say) installs it.
std::string podmanToolsMissing(const std::string& target);

// "[tag] step (12.3 s)" on standard output at once, so that a CI log shows
// where the minutes of a run went.
void progress(const std::string& tag, const std::string& step, std::chrono::steady_clock::time_point since);

// Both logs of a run, for failure messages.
std::string both(const ProcessResult& r);

// podman run as root with --root, --runroot and --tmpdir in dir (made here),
// runc, cgroupfs, and the file event log: no service of the machine is
// needed, and nothing is left behind when the object goes.
class Podman {
 public:
  explicit Podman(std::string dir);
  ~Podman();
  Podman(const Podman&) = delete;
  Podman& operator=(const Podman&) = delete;

  // podman with these arguments after the storage options; killed after limit.
  ProcessResult operator()(std::vector<std::string> args,
                           std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // The environment podman runs with.
  std::map<std::string, std::string> environment() const;
  const std::string& folder() const { return dir_; }

 private:
  void removeAll() const;

  std::string dir_;
  std::string program_;
  std::vector<std::string> absentBefore_;
};

// What mmdebstrap puts in a root file system.
struct RootFsRecipe {
  std::string suite;                     // "bookworm", "sid"
  std::string variant = "minbase";       // mmdebstrap --variant
  std::vector<std::string> packages;     // --include
  std::vector<std::string> aptOptions;   // --aptopt, e.g. Acquire::Check-Valid-Until "false"
};

// The tarball of recipe's root file system, made with mmdebstrap the first
// time and kept under the build folder (ROOMCAST_BUILD_DIR/image-cache) by a
// name that holds the whole recipe; "" with error set when mmdebstrap fails.
// tmp is a scratch folder for mmdebstrap.
std::string rootFsTarball(const RootFsRecipe& recipe, const std::string& tmp, std::string& error);
// Where rootFsTarball keeps recipe's tarball, made or not.
std::string rootFsTarballPath(const RootFsRecipe& recipe);

// Imports tarball as image name; false with error set when podman fails.
bool importImage(const Podman& podman, const std::string& tarball, const std::string& name, std::string& error);

// How a container of the tests runs: always on the host's network (podman's
// own would add a bridge and NAT rules to the machine) and without the
// host's proxy settings, so that it reaches loopback directly.
struct ContainerOptions {
  std::string image;
  std::vector<std::string> command;
  int uid = 0;                                  // --user uid:uid
  std::map<std::string, std::string> mounts;    // host folder -> folder in the container
  std::map<std::string, std::string> env;
  std::string workdir;                          // "" for the image's own
};

// One run of a container to its end, removed afterwards.
ProcessResult runContainer(const Podman& podman, const ContainerOptions& options,
                           std::chrono::milliseconds limit = std::chrono::minutes(2));

// A long-lived container (a server), started detached and removed with
// whatever it holds when the object goes.
class PodmanServer {
 public:
  PodmanServer(const Podman& podman, ContainerOptions options);
  ~PodmanServer();
  PodmanServer(const PodmanServer&) = delete;
  PodmanServer& operator=(const PodmanServer&) = delete;

  // True once podman started it; error() says why not.
  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  // Stops the server (SIGTERM, then SIGKILL after a few seconds) and starts
  // it again with the same folders and command.
  bool stop();
  bool start();
  // A command run inside the running container, as its user.
  ProcessResult exec(const std::vector<std::string>& command,
                     std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
  // What the server wrote to its standard output and error, for failure messages.
  std::string logs() const;

 private:
  const Podman& podman_;
  ContainerOptions options_;
  std::string name_;
  bool started_ = false;
  std::string error_;
};

}  // namespace roomcast::test
