// The IRC tests dial loopback servers directly; a proxy set in the
// environment of the machine that runs them must not reroute them.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool environmentCleaned = [] {
  for (const char* name : {"ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  return true;
}();

}  // namespace
