// These tests broadcast, multicast and bind fixed ports: they run only inside a private
// network namespace (scripts/in-netns.sh), never on the machine's own network.
#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The namespace of in-netns.sh holds only loopback and its veth pair; any other interface
// means a way out to a real network.
bool in_private_network_namespace() {
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return false;
  bool private_only = true;
  for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
    std::string_view name = entry->if_name;
    if (name != "lo" && name != "v0" && name != "v1") private_only = false;
  }
  ::if_freenameindex(interfaces);
  return private_only;
}

class NetworkNamespaceGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    if (in_private_network_namespace()) return;
    std::fputs("integration tests must run inside scripts/in-netns.sh\n", stderr);
    std::_Exit(2);
  }
};

const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new NetworkNamespaceGuard);

}  // namespace
