// The head of an nginx configuration for a test's own nginx: in the
// foreground, one process, every file it writes in dir, requests logged in
// logFormat. The caller adds its own lines and server blocks and closes
// the http block.
#pragma once

#include <string>

namespace roomcast::test {

inline std::string nginxConfigHead(const std::string& dir, const std::string& logFormat) {
  return "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  log_format wire '" + logFormat + "';\n"
         "  access_log " + dir + "/access.log wire;\n"
         "  client_body_temp_path " + dir + "/body;\n"
         "  proxy_temp_path " + dir + "/proxy;\n"
         "  fastcgi_temp_path " + dir + "/fastcgi;\n"
         "  uwsgi_temp_path " + dir + "/uwsgi;\n"
         "  scgi_temp_path " + dir + "/scgi;\n";
}

}  // namespace roomcast::test
