/*
 * Drives podman and mmdebstrap as child processes so that a test can build a Debian root file
 * system, import it as an image and run containers from it. The usual path is rootFsTarball, then
 * importImage, then runContainer or PodmanServer, and containerArguments gives those last two the
 * same options. The podman commands here go through Podman's operator(), which adds the storage
 * folders and the environment. Callers learn of a failed command through an error string or its
 * ProcessResult. A PodmanServer keeps a reference to its Podman, so it must be destroyed first.
 */
#include "tests/e2e/podman.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

// What podman run as root writes outside its --root, --runroot and --tmpdir
// whatever it is told: a lock beside the network configurations, and the
// cache of layer digests. Removed after the test when the test made them.
const char* const kMachineLeftovers[] = {"/etc/cni/net.d/cni.lock", "/var/lib/containers"};

// A stable name for a recipe (FNV-1a): the cache must tell recipes apart
// across builds and compilers.
std::string recipeName(const RootFsRecipe& recipe) {
  std::string name = "debian-" + recipe.suite + "-" + recipe.variant;
  // A plain recipe keeps a readable name such as debian-bookworm-minbase; only packages or options
  // add a hash.
  if (recipe.packages.empty() && recipe.aptOptions.empty()) return name;
  unsigned long long hash = 1469598103934665603ull;
  auto add = [&](const std::string& text) {
    // The newline ends each entry, so that the lists {"ab", "c"} and {"a", "bc"} do not hash the
    // same bytes.
    for (unsigned char c : text + '\n') hash = (hash ^ c) * 1099511628211ull;
  };
  // The prefixes keep a package apart from an option with the same text. The order of the entries
  // counts too: the same packages listed in another order give another tarball.
  for (const auto& p : recipe.packages) add("p " + p);
  for (const auto& o : recipe.aptOptions) add("o " + o);
  // Sixteen hex digits for 64 bits, and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", hash);
  return name + "-" + hex;
}

}  // namespace

// A machine that reaches Debian's archive only through a proxy needs it for
// mmdebstrap and for a build's apt-get. The containers never see it: they go
// straight to loopback (podman run --http-proxy=false).
std::map<std::string, std::string> withProxies(std::map<std::string, std::string> env) {
  // Programs differ in which spelling they read, so both are passed on. A variable that is not set
  // is left out, and one that is set replaces an entry of the same name in env.
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

Podman::Podman(std::string dir) : dir_(std::move(dir)), program_(findProgram("podman")) {
  // This has to be noted before the first podman command, which may create these paths; afterwards
  // nothing would tell the machine's own files from the test's, and removeAll deletes what is
  // listed here.
  for (const char* path : kMachineLeftovers)
    if (!std::filesystem::exists(path)) absentBefore_.push_back(path);
  // Makes dir_ itself as well, which the configuration file below needs; tmp becomes podman's
  // TMPDIR.
  std::filesystem::create_directories(dir_ + "/tmp");
  std::ofstream(dir_ + "/containers.conf") << "[containers]\n"
                                           << "default_ulimits = [\"nofile=20000:20000\", \"nproc=4096:4096\"]\n"
                                           << "[engine]\n"
                                           << "runtime = \"runc\"\n"
                                           << "cgroup_manager = \"cgroupfs\"\n"
                                           << "events_logger = \"file\"\n";
}

Podman::~Podman() { removeAll(); }

ProcessResult Podman::operator()(std::vector<std::string> args, std::chrono::milliseconds limit) const {
  std::vector<std::string> all = {"--root",         dir_ + "/root", "--runroot",   dir_ + "/runroot",
                                  "--tmpdir",       dir_ + "/libpod", "--storage-driver", "overlay",
                                  "--log-level",    "error"};
  // These are podman's global options, which have to stand before the subcommand that args begins
  // with.
  all.insert(all.end(), args.begin(), args.end());
  return runProcess(program_, all, environment(), limit);
}

std::map<std::string, std::string> Podman::environment() const {
  // CONTAINERS_CONF points podman at the file the constructor wrote, and HOME and TMPDIR keep its
  // per-user and scratch files under dir_, where removeAll finds them.
  return withProxies({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                      {"CONTAINERS_CONF", dir_ + "/containers.conf"},
                      {"HOME", dir_},
                      {"TMPDIR", dir_ + "/tmp"}});
}

// Removes every container and image, then the folder; overlay mounts that
// podman left behind would keep files of the folder alive.
void Podman::removeAll() const {
  (*this)({"rm", "--all", "--force", "--time", "2"});
  (*this)({"rmi", "--all", "--force"});
  (*this)({"system", "reset", "--force"});
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  // The slash after dir_ in the comparison below keeps a sibling out: with dir_ /tmp/a, the mount
  // /tmp/a/root/x is taken and /tmp/ab/x is not.
  std::vector<std::string> inside;
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point.rfind(dir_ + "/", 0) == 0) inside.push_back(point);
  // Later mounts may lie inside earlier ones, so the list is undone from its end. MNT_DETACH takes
  // a mount out of the tree even while something still uses it. All of this must come before
  // removeTree.
  for (auto it = inside.rbegin(); it != inside.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  removeTree(dir_);
  for (const auto& path : absentBefore_) removeTree(path);
}

std::string rootFsTarballPath(const RootFsRecipe& recipe) {
  return std::string(ROOMCAST_BUILD_DIR) + "/image-cache/" + recipeName(recipe) + ".tar";
}

std::string rootFsTarball(const RootFsRecipe& recipe, const std::string& tmp, std::string& error) {
  const std::string cache = std::string(ROOMCAST_BUILD_DIR) + "/image-cache";
  const std::string tarball = rootFsTarballPath(recipe);
  // Existence is the only test, so a cached tarball is used however old it is; deleting the file
  // makes the next run build it anew.
  if (std::filesystem::exists(tarball)) return tarball;
  std::filesystem::create_directories(cache);
  // Another run making the same tarball at once writes its own part.
  const std::string part = tarball + "." + std::to_string(::getpid()) + ".part";
  // The format is named because mmdebstrap would otherwise judge it by the file's ending, which is
  // .part here.
  std::vector<std::string> args = {"--quiet", "--format=tar", "--variant=" + recipe.variant};
  if (!recipe.packages.empty()) {
    std::string list;
    for (const auto& p : recipe.packages) list += (list.empty() ? "" : ",") + p;
    args.push_back("--include=" + list);
  }
  for (const auto& option : recipe.aptOptions) args.push_back("--aptopt=" + option);
  // The positional arguments come in this order: the suite, then the target.
  args.push_back(recipe.suite);
  args.push_back(part);
  // HOME reaches the packages' scripts in the new root: one of its own, or
  // ircd-hybrid's certificate step fails on a RANDFILE it cannot reach.
  const ProcessResult made =
      runProcess(findProgram("mmdebstrap"), args,
                 withProxies({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"TMPDIR", tmp}, {"HOME", "/root"}}),
                 std::chrono::minutes(15));
  if (made.exitStatus != 0) {
    std::filesystem::remove(part);
    error = "mmdebstrap failed: " + both(made);
    return "";
  }
  // The rename happens within one folder, so the final name appears only with a complete tarball
  // behind it; a run killed earlier leaves just its .part file.
  std::filesystem::rename(part, tarball);
  return tarball;
}

bool importImage(const Podman& podman, const std::string& tarball, const std::string& name, std::string& error) {
  const ProcessResult imported = podman({"import", tarball, name}, std::chrono::minutes(5));
  if (imported.exitStatus == 0) return true;
  error = "podman import failed: " + both(imported);
  return false;
}

namespace {

// Turns options into what follows "podman run". A mount of /a on /b becomes --volume /a:/b.
std::vector<std::string> containerArguments(const ContainerOptions& options) {
  std::vector<std::string> args = {"--network", "host", "--http-proxy=false", "--user",
                                   std::to_string(options.uid) + ":" + std::to_string(options.uid)};
  for (const auto& [host, inside] : options.mounts) {
    args.push_back("--volume");
    args.push_back(host + ":" + inside);
  }
  for (const auto& [name, value] : options.env) {
    args.push_back("--env");
    args.push_back(name + "=" + value);
  }
  if (!options.workdir.empty()) {
    args.push_back("--workdir");
    args.push_back(options.workdir);
  }
  // The image ends podman's own options: whatever follows it is the command run in the container,
  // so every option must be added above.
  args.push_back(options.image);
  args.insert(args.end(), options.command.begin(), options.command.end());
  return args;
}

}  // namespace

std::string both(const ProcessResult& r) { return r.standardOutput + r.standardError; }

std::string podmanToolsMissing(const std::string& target) {
  // Names the first missing tool only, in this order.
  for (const char* tool : {"podman", "runc", "mmdebstrap"})
    if (findProgram(tool).empty()) return std::string(tool) + " is not installed (" + target + " installs it)";
  return "";
}

void progress(const std::string& tag, const std::string& step, std::chrono::steady_clock::time_point since) {
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::printf("[%s] %s (%.1f s)\n", tag.c_str(), step.c_str(), seconds);
  // Standard output is buffered in blocks when it goes to a pipe, so without the flush the line
  // would show up late.
  std::fflush(stdout);
}

ProcessResult runContainer(const Podman& podman, const ContainerOptions& options, std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"run", "--rm"};
  const auto rest = containerArguments(options);
  args.insert(args.end(), rest.begin(), rest.end());
  return podman(args, limit);
}

PodmanServer::PodmanServer(const Podman& podman, ContainerOptions options)
    : podman_(podman), options_(std::move(options)) {
  static int count = 0;
  // The process id keeps test processes running at once apart, the counter the servers of one
  // process: the second server of process 4242 is roomcast-test-4242-2.
  name_ = "roomcast-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  // Unlike runContainer this passes no --rm, since stop() must leave the container in place for
  // start() to find.
  std::vector<std::string> args = {"run", "--detach", "--name", name_};
  const auto rest = containerArguments(options_);
  args.insert(args.end(), rest.begin(), rest.end());
  const ProcessResult r = podman_(args);
  // A zero status means that the container was started, not that the server in it accepts
  // connections yet.
  started_ = r.exitStatus == 0;
  if (!started_) error_ = "podman run failed: " + both(r);
}

// Runs whether or not the container started, and --force removes it even while it is running.
PodmanServer::~PodmanServer() { podman_({"rm", "--force", "--time", "5", name_}); }

bool PodmanServer::stop() {
  const ProcessResult r = podman_({"stop", "--time", "5", name_});
  if (r.exitStatus != 0) error_ = "podman stop failed: " + both(r);
  return r.exitStatus == 0;
}

bool PodmanServer::start() {
  const ProcessResult r = podman_({"start", name_});
  if (r.exitStatus != 0) error_ = "podman start failed: " + both(r);
  return r.exitStatus == 0;
}

ProcessResult PodmanServer::exec(const std::vector<std::string>& command, std::chrono::milliseconds limit) const {
  std::vector<std::string> args = {"exec"};
  // Gives the command the same working folder as the server's own process.
  if (!options_.workdir.empty()) {
    args.push_back("--workdir");
    args.push_back(options_.workdir);
  }
  args.push_back(name_);
  args.insert(args.end(), command.begin(), command.end());
  return podman_(args, limit);
}

std::string PodmanServer::logs() const { return both(podman_({"logs", name_})); }

}  // namespace roomcast::test
