#include "tests/e2e/synapse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace roomcast::test {
namespace {

constexpr const char* kImage = "localhost/roomcast-synapse:test";
constexpr int kUid = 991;  // Debian's matrix-synapse runs as a user of its own, never as root

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hmacSha1Hex(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &size);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

std::string pathSegment(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

Synapse::Synapse(const Podman& podman) : podman_(podman) {
  RootFsRecipe recipe;
  recipe.suite = "sid";
  recipe.variant = "apt";
  recipe.packages = {"matrix-synapse"};
  // sid's Release file on a mirror that is not refreshed often may be past
  // its Valid-Until date.
  recipe.aptOptions = {"Acquire::Check-Valid-Until \"false\""};
  const std::string tarball = rootFsTarball(recipe, podman.folder() + "/tmp", error_);
  if (tarball.empty() || !importImage(podman, tarball, kImage, error_)) return;

  data_ = podman.folder() + "/synapse";
  std::filesystem::create_directories(data_);
  if (::chown(data_.c_str(), kUid, kUid) != 0) {
    error_ = "cannot hand " + data_ + " to the server's user";
    return;
  }
  ContainerOptions generate;
  generate.image = kImage;
  generate.uid = kUid;
  generate.mounts = {{data_, "/data"}};
  generate.env = {{"HOME", "/data"}};
  generate.workdir = "/data";
  generate.command = {"python3", "-m", "synapse.app.homeserver", "--generate-config", "--server-name", "localhost",
                      "--report-stats=no", "--config-path", "/data/homeserver.yaml", "--data-directory", "/data"};
  const ProcessResult made = runContainer(podman, generate);
  if (made.exitStatus != 0) {
    error_ = "synapse --generate-config failed: " + both(made);
    return;
  }
  // The generated file as it stands, but for where it listens (one free
  // loopback port) and no key servers to ask (the tests have no network
  // but loopback).
  port_ = freePort();
  std::string config = readFile(data_ + "/homeserver.yaml");
  // The log goes beside the rest, since the folder it was generated in is /data.
  const std::string logConfig = readFile(data_ + "/localhost.log.config");
  if (!replaceOnce(config, "port: 8008", "port: " + std::to_string(port_)) ||
      !replaceOnce(config, "    - ::1\n", "") ||
      !replaceOnce(config, "trusted_key_servers:\n  - server_name: \"matrix.org\"", "trusted_key_servers: []") ||
      logConfig.find("filename: /data/homeserver.log") == std::string::npos) {
    error_ = "the generated configuration is not as expected:\n" + config + logConfig;
    return;
  }
  // Each Element client of the tests logs in as a device of its own, more
  // of them than the login limit's burst of three per address lets through
  // without a wait; the limits on sends stay as shipped.
  config += "\nrc_login:\n  address: {per_second: 100, burst_count: 100}\n"
            "  account: {per_second: 100, burst_count: 100}\n";
  std::ofstream(data_ + "/homeserver.yaml") << config;

  ContainerOptions serve = generate;
  serve.command = {"python3", "-m", "synapse.app.homeserver", "--config-path", "/data/homeserver.yaml"};
  server_ = std::make_unique<PodmanServer>(podman, serve);
  if (!server_->started()) {
    error_ = server_->error();
    return;
  }
  ready_ = waitUntilAnswering(std::chrono::minutes(2));
  if (!ready_) error_ = "synapse did not answer within two minutes:\n" + logs();
}

Synapse::~Synapse() = default;

std::string Synapse::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Synapse::waitUntilAnswering(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (api("GET", "/_matrix/client/versions", "").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool Synapse::stop() { return server_ && server_->stop(); }
bool Synapse::start() { return server_ && server_->start(); }

std::string Synapse::logs() const {
  std::string text = server_ ? server_->logs() : "";
  const std::string log = readFile(data_ + "/homeserver.log");
  // The end is what tells why it failed.
  constexpr size_t kShown = 20000;
  return text + (log.size() > kShown ? log.substr(log.size() - kShown) : log);
}

// Registration with the configuration's shared secret, as
// synapse_register_new_matrix_user does it, but without starting a Python
// program in the container for each user, nor a login after it.
std::string Synapse::addUser(const std::string& name, const std::string& password) {
  std::smatch secret;
  const std::string config = readFile(data_ + "/homeserver.yaml");
  if (!std::regex_search(config, secret, std::regex("\nregistration_shared_secret: \"([^\"]+)\""))) {
    error_ = "the configuration has no registration_shared_secret";
    return "";
  }
  const ApiAnswer nonce = api("GET", "/_synapse/admin/v1/register", "");
  if (nonce.status != 200 || !nonce.body.is_object()) {
    error_ = "registering " + name + ": no nonce: " + nonce.text;
    return "";
  }
  const std::string mac = hmacSha1Hex(secret[1].str(), nonce.body.value("nonce", "") + '\0' + name + '\0' +
                                                           password + '\0' + "notadmin");
  const nlohmann::json registration = {{"nonce", nonce.body.value("nonce", "")},
                                       {"username", name},
                                       {"password", password},
                                       {"admin", false},
                                       {"mac", mac}};
  const ApiAnswer made = api("POST", "/_synapse/admin/v1/register", "", &registration);
  if (made.status != 200) {
    error_ = "registering " + name + " failed: " + made.text;
    return "";
  }
  // The registration's own device and token, as a login would give.
  return made.body.value("access_token", "");
}

// HTTP/1.0, so that the answer ends with the connection and is never chunked.
ApiAnswer Synapse::api(const std::string& method, const std::string& path, const std::string& token,
                       const nlohmann::json* body) const {
  ApiAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    answer.text = "connection refused";
    return answer;
  }
  const std::string content = body ? body->dump() : "";
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (body) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  for (size_t done = 0; done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  const size_t end = received.find("\r\n\r\n");
  if (received.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
    answer.text = "no answer: " + received;
    return answer;
  }
  answer.status = std::atoi(received.c_str() + received.find(' ') + 1);
  answer.text = received.substr(end + 4);
  answer.body = nlohmann::json::parse(answer.text, nullptr, /*allow_exceptions=*/false);
  return answer;
}

std::vector<nlohmann::json> Synapse::messages(const std::string& roomId, const std::string& token) const {
  const ApiAnswer answer =
      api("GET", "/_matrix/client/v3/rooms/" + pathSegment(roomId) + "/messages?dir=b&limit=1000", token);
  std::vector<nlohmann::json> out;
  if (answer.status != 200 || !answer.body.contains("chunk")) return out;
  for (const auto& event : answer.body["chunk"])
    if (event.value("type", "") == "m.room.message") out.insert(out.begin(), event.value("content", nlohmann::json()));
  return out;
}

}  // namespace roomcast::test
