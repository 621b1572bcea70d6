// InspIRCd, alone or linked to Atheme, started and stopped by a test.
#include "tests/e2e/inspircd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/observer.h"
#include "tests/fakes/fake_homeserver.h"  // TlsFiles, removeTree

namespace roomcast::test {

std::string findInspircd() { return findProgram("inspircd"); }
std::string findAtheme() { return findProgram("atheme-services"); }

namespace {

// Returns a fresh, private folder, or "" when mkdtemp fails; both constructors test for that
// before they start anything. An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the
// chosen name over the six X characters of pattern itself, so pattern is the finished path
// afterwards.
std::string makeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/roomcast-inspircd-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

// A file that can't be opened reads as "", so a failure message can be put together even when a
// server died before it wrote a log.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Neither server runs as root: as root, the folder goes to nobody and the
// servers are started as nobody.
const passwd* unprivilegedUser() { return geteuid() == 0 ? getpwnam("nobody") : nullptr; }

// Must run after the last file is written and before a server starts: mkdtemp makes the folder
// open to its owner alone, so nobody could not even enter it while it belongs to root. Files added
// later would stay root's. When the test doesn't run as root there is nothing to hand over.
void handOver(const std::string& dir) {
  const passwd* user = unprivilegedUser();
  if (!user) return;
  (void)!chown(dir.c_str(), user->pw_uid, user->pw_gid);
  // Recursive, so that the data folder and the database in it change owner as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    (void)!chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
}

// As root, the program runs through setpriv, which drops the ids and then becomes the program, so
// the process held here is the server itself. With uid and gid 65534 the command is: setpriv
// --reuid=65534 --regid=65534 --clear-groups -- inspircd --nofork ... The "--" keeps setpriv from
// reading the server's options as its own.
std::unique_ptr<ServerProcess> startAs(const std::string& program, std::vector<std::string> args) {
  const passwd* user = unprivilegedUser();
  if (!user) return std::make_unique<ServerProcess>(program, args);
  std::vector<std::string> wrapped{"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                                   "--clear-groups", "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return std::make_unique<ServerProcess>(findProgram("setpriv"), wrapped);
}

}  // namespace

Inspircd::Inspircd(const std::string& program, InspircdOptions options) : dir_(makeFolder()) {
  if (dir_.empty()) {
    problem_ = "no temporary folder";
    return;
  }
  // Each attempt draws a new port and writes the configuration again, so a port lost to another
  // process costs one attempt. problem_ keeps the text of a failed attempt even when a later one
  // succeeds, so it means something only while ready() is false.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = start(program, options);
}

Inspircd::~Inspircd() {
  // The server goes before its folder, which holds its log and pid file.
  ircd_.reset();
  removeTree(dir_);
}

std::string Inspircd::log() const { return readFile(dir_ + "/inspircd.log"); }

bool Inspircd::start(const std::string& program, const InspircdOptions& options) {
  ircd_.reset();
  port_ = freePort();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server reads it.
  std::ofstream(dir_ + "/motd") << "roomcast end-to-end tests\n";
  {
    // The enclosing block closes the stream, and so flushes it, before the folder is handed over
    // and the server started.
    std::ofstream out(dir_ + "/inspircd.conf");
    out << "<server name=\"irc.roomcast.test\" description=\"roomcast test server\" network=\"RoomcastTest\">\n"
        << "<admin name=\"roomcast tests\" nick=\"admin\" email=\"tests@roomcast.test\">\n"
        << "<bind address=\"127.0.0.1\" port=\"" << port_ << "\" type=\"clients\">\n";
    if (options.echoMessage) out << "<module name=\"cap\">\n<module name=\"ircv3_echomessage\">\n";
    if (options.repeat) out << "<module name=\"repeat\">\n";
    for (const std::string& module : options.modules) out << "<module name=\"" << module << "\">\n";
    if (!options.modules.empty())
      out << "<class name=\"tests\" commands=\"*\" privs=\"*\" usermodes=\"*\" chanmodes=\"*\">\n"
          << "<type name=\"Tester\" classes=\"tests\">\n"
          << "<oper name=\"tester\" password=\"tester\" host=\"*@*\" type=\"Tester\">\n";
    // Debian's connect class, with its flood figures written out where they
    // are InspIRCd's defaults; more clients per address, since every client
    // of a test comes from 127.0.0.1, and more channels per client, for one
    // step to many channels.
    out << "<connect allow=\"*\" timeout=\"60\" threshold=\"10\" commandrate=\"1000\" fakelag=\"yes\" "
           "pingfreq=\"120\" hardsendq=\"262144\" softsendq=\"8192\" recvq=\"8192\" localmax=\"200\" "
           "globalmax=\"200\" maxchans=\"100\" useident=\"no\" resolvehostnames=\"no\">\n"
        << "<channels users=\"100\" opers=\"100\">\n"
        // Channel mode +c, which refuses a line with colours in words of its
        // own: nothing changes until a test sets it.
        << "<module name=\"blockcolor\">\n"
        << "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
        << "<pid file=\"" << dir_ << "/inspircd.pid\">\n"
        << "<files motd=\"" << dir_ << "/motd\">\n"
        << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\"" << dir_
        << "/inspircd.log\">\n";
  }
  handOver(dir_);
  // Without --nofork the server would move to the background, and running() would watch a process
  // that has already ended.
  ircd_ = startAs(program, {"--nofork", "--config", dir_ + "/inspircd.conf"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that has exited, over a bad configuration or a taken port, ends the wait at once
    // instead of using up the 20 seconds.
    if (!ircd_->running()) break;
    if (waitForPort(port_, std::chrono::milliseconds(50))) return true;
  }
  problem_ = "InspIRCd did not start:\n" + log();
  return false;
}

InspircdWithServices::InspircdWithServices(const std::string& inspircd, const std::string& atheme,
                                           const ServicesOptions& options)
    : dir_(makeFolder()) {
  if (dir_.empty()) {
    problem_ = "no temporary folder";
    return;
  }
  // freePort leaves a moment in which another process may take a port.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = start(inspircd, atheme, options);
}

InspircdWithServices::~InspircdWithServices() {
  // Atheme stops before the server it is linked to, and both before the folder with their files
  // goes.
  services_.reset();
  ircd_.reset();
  removeTree(dir_);
}

// One attempt, in an order that matters: ports, files, change of owner, InspIRCd, then Atheme,
// then a client that waits for the services to appear. A single deadline of 20 seconds covers both
// servers.
bool InspircdWithServices::start(const std::string& inspircd, const std::string& atheme,
                                 const ServicesOptions& options) {
  services_.reset();
  ircd_.reset();
  port_ = freePort();
  // Nothing holds a port between two calls of freePort, so the same number may come twice; drawing
  // again keeps the three apart. The TLS port is drawn even without options.tls, but then nothing
  // is bound to it.
  do tlsPort_ = freePort();
  while (tlsPort_ == port_);
  do linkPort_ = freePort();
  while (linkPort_ == port_ || linkPort_ == tlsPort_);

  std::error_code ignored;
  std::filesystem::create_directory(dir_ + "/data", ignored);
  if (options.tls) {
    // The copies sit in the folder that handOver gives away, so a server running as nobody can
    // read the key while the originals keep their owner. A second attempt finds the first one's
    // copies, hence overwrite_existing.
    std::filesystem::copy_file(options.tls->certFile, dir_ + "/cert.pem",
                               std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::copy_file(options.tls->keyFile, dir_ + "/key.pem",
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
  std::ofstream(dir_ + "/motd") << "roomcast end-to-end tests\n";
  {
    std::ofstream out(dir_ + "/inspircd.conf");
    out << "<server name=\"irc.roomcast.test\" description=\"roomcast SASL test server\" network=\"RoomcastTest\" "
           "id=\"001\">\n"
        << "<admin name=\"roomcast tests\" nick=\"admin\" email=\"tests@roomcast.test\">\n"
        << "<bind address=\"127.0.0.1\" port=\"" << port_ << "\" type=\"clients\">\n"
        << "<bind address=\"127.0.0.1\" port=\"" << linkPort_ << "\" type=\"servers\">\n";
    if (options.tls)
      out << "<module name=\"ssl_gnutls\">\n"
          << "<sslprofile name=\"Clients\" provider=\"gnutls\" certfile=\"" << dir_ << "/cert.pem\" keyfile=\"" << dir_
          << "/key.pem\" requestclientcert=\"no\">\n"
          << "<bind address=\"127.0.0.1\" port=\"" << tlsPort_ << "\" type=\"clients\" sslprofile=\"Clients\">\n";
    // The name services.roomcast.test has to be the same in the sasl target, the link, the uline
    // and Atheme's serverinfo, and linkpass has to match in both files; otherwise the link is
    // refused or SASL finds no services to ask.
    out << "<module name=\"cap\">\n<module name=\"sasl\">\n<sasl target=\"services.roomcast.test\">\n"
        << "<module name=\"services_account\">\n<module name=\"spanningtree\">\n"
        << "<link name=\"services.roomcast.test\" ipaddr=\"127.0.0.1\" port=\"" << linkPort_
        << "\" allowmask=\"127.0.0.0/8\" sendpass=\"linkpass\" recvpass=\"linkpass\">\n"
        << "<uline server=\"services.roomcast.test\" silent=\"yes\">\n"
        // Every client of a test comes from 127.0.0.1.
        << "<connect allow=\"*\" timeout=\"60\" pingfreq=\"120\" hardsendq=\"262144\" softsendq=\"8192\" "
           "recvq=\"8192\" localmax=\"100\" globalmax=\"100\" useident=\"no\" resolvehostnames=\"no\">\n"
        // Otherwise the machine's resolv.conf is read.
        << "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
        << "<pid file=\"" << dir_ << "/inspircd.pid\">\n"
        << "<files motd=\"" << dir_ << "/motd\">\n"
        << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\"" << dir_
        << "/inspircd.log\">\n";
  }
  {
    std::ofstream out(dir_ + "/atheme.conf");
    out << "loadmodule \"modules/protocol/inspircd\";\n"
        << "loadmodule \"modules/backend/opensex\";\n"
        << "loadmodule \"modules/nickserv/main\";\n"
        << "loadmodule \"modules/saslserv/main\";\n"
        << "loadmodule \"modules/saslserv/plain\";\n"
        << "serverinfo {\n name = \"services.roomcast.test\";\n desc = \"roomcast test services\";\n"
        << " numeric = \"00A\";\n recontime = 1;\n netname = \"RoomcastTest\";\n"
        << " hidehostsuffix = \"users.roomcast.test\";\n adminname = \"roomcast tests\";\n"
        << " adminemail = \"tests@roomcast.test\";\n registeremail = \"noreply@roomcast.test\";\n"
        << " loglevel = { error; info; };\n maxlogins = 5;\n maxusers = 5;\n auth = none;\n"
        << " casemapping = rfc1459;\n};\n"
        // The uplink's name must be InspIRCd's own server name.
        << "uplink \"irc.roomcast.test\" {\n host = \"127.0.0.1\";\n port = " << linkPort_ << ";\n"
        << " send_password = \"linkpass\";\n receive_password = \"linkpass\";\n};\n"
        << "nickserv {\n nick = \"NickServ\";\n user = \"NickServ\";\n host = \"services.roomcast.test\";\n"
        << " real = \"Nickname Services\";\n};\n"
        << "saslserv {\n nick = \"SaslServ\";\n user = \"SaslServ\";\n host = \"services.roomcast.test\";\n"
        << " real = \"SASL Authentication Agent\";\n};\n"
        << "general {\n commit_interval = 5;\n};\n";
  }
  {
    // With no crypto module loaded, Atheme keeps passwords as written.
    std::ofstream out(dir_ + "/data/services.db");
    out << "DBV 12\nGRVER 1\n";
    int id = 1;
    for (const auto& [account, password] : options.accounts) {
      char uid[16];
      // The first account gets AAAAAAAAB, the second AAAAAAAAC. The last character stays a letter
      // for up to 25 accounts.
      std::snprintf(uid, sizeof uid, "AAAAAAAA%c", 'A' + id++);
      out << "MU " << uid << " " << account << " " << password << " " << account
          << "@roomcast.test 1700000000 1700000000 + en\n"
          << "MN " << account << " " << account << " 1700000000 1700000000\n";
    }
  }
  handOver(dir_);

  ircd_ = startAs(inspircd, {"--nofork", "--config", dir_ + "/inspircd.conf"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool listening = false;
  while (!listening && std::chrono::steady_clock::now() < deadline) {
    if (!ircd_->running()) break;
    // The client port gets short tries because the server may still be loading; once it answers,
    // the others get a second each. The link port must be listening before Atheme is started,
    // since Atheme is the side that connects.
    listening = waitForPort(port_, std::chrono::milliseconds(50)) && waitForPort(linkPort_, std::chrono::seconds(1)) &&
                (!options.tls || waitForPort(tlsPort_, std::chrono::seconds(1)));
  }
  if (!listening) {
    problem_ = "InspIRCd did not start:\n" + readFile(dir_ + "/inspircd.log");
    return false;
  }
  // Atheme stays in the foreground with -n, for the same reason as --nofork, and every path it is
  // given lies in this object's own folder.
  services_ = startAs(atheme, {"-n", "-c", dir_ + "/atheme.conf", "-D", dir_ + "/data", "-l", dir_ + "/atheme.log",
                               "-p", dir_ + "/atheme.pid"});
  // The network offers SASL only while its services are linked.
  IrcObserver probe(port_, "probe");
  if (!probe.welcomed()) {
    problem_ = "no welcome from InspIRCd:\n" + probe.transcript();
    return false;
  }
  while (std::chrono::steady_clock::now() < deadline && services_->running()) {
    // ISON answers with those of the named nicknames that are online. Before the link the list
    // after "303 probe :" is empty and the wait runs out after 200 ms; once Atheme has brought in
    // SaslServ, the name follows and the network is ready. The question is repeated because the
    // server doesn't report a later arrival by itself.
    probe.send("ISON SaslServ");
    if (probe.waitFor(" 303 probe :SaslServ", std::chrono::milliseconds(200))) return true;
  }
  problem_ = "Atheme did not link:\n" + readFile(dir_ + "/atheme.log");
  return false;
}

}  // namespace roomcast::test
