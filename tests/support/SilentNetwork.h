// A network in which one address never answers: the packets sent to it are taken by
// the link and dropped, no refusal and no error comes back, as from a powered-off
// server. Linux only (network namespaces, iproute2's `ip`); needs the privilege to make
// a namespace (root, as in CI).
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// The address that swallows every packet, and this end's address on the same link.
constexpr const char* kSilentAddress = "10.213.0.2";
constexpr const char* kSilentLinkLocal = "10.213.0.1";

// Runs `body` on a thread of its own that sits in a new, anonymous network namespace:
// a loopback interface and a veth pair whose far end has no address, so that what is
// sent to kSilentAddress (resolved to a hardware address no interface has) goes out
// and is lost. The namespace, its links and the programs started in it belong to that
// thread alone: the rest of the process keeps the machine's network, and the kernel
// removes it all when the thread ends, also when the test is interrupted or killed.
// The body should make its sockets on that thread. "" when the body ran; else why the
// network could not be made (the body did not run).
std::string RunInSilentNetwork(const std::function<void()>& body);

}  // namespace testing_support
