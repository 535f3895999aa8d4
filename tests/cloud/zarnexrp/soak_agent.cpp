// A site's agent of our own multiplexers in a process of its own (the agent of the tests'
// FakeAgent: every stream but the agent's own requests piped as it is to the site), for the
// tunnel's soak (bench/tunnel/soak_tunnel.py). Prints "KEY <connection key>" once greeted, and
// again after each reconnection; reads commands from standard input, one a line:
//   reconnect   the connection ends at once (streams in flight with it) and a new one is made
// and ends at the end of its input.
//
//   zrp_soak_agent -connect PORT -proto yamux|smux -domain D -target PORT [-node NAME] [-caps JSON]
//                  [-token TOKEN]
//
// -node: the site's VMS node ("node-1"); -caps: the agent's capabilities, a JSON list ("[]");
// -token: the domain token a started back end gave the domain, presented as the agent's
// "auth_token" (without it, "good-" and the domain as "sign_token", which the tests' stand-in back
// end takes).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "fake_agent.h"

using namespace zc;

int main(int argc, char** argv) {
  int connect = 0, target = 0;
  std::string proto = "yamux", domain = "1", node = "node-1", caps = "[]", token;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-connect") {
      connect = std::stoi(value);
    } else if (flag == "-target") {
      target = std::stoi(value);
    } else if (flag == "-proto") {
      proto = value;
    } else if (flag == "-domain") {
      domain = value;
    } else if (flag == "-node") {
      node = value;
    } else if (flag == "-caps") {
      caps = value;
    } else if (flag == "-token") {
      token = value;
    } else {
      std::fprintf(stderr, "zrp_soak_agent: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::string info = zrp::testing::DomainInfoJSON(domain, token.empty() ? "good-" + domain : token, node, "1.0.0", caps);
  if (!token.empty()) info.replace(info.find("\"sign_token\""), 12, "\"auth_token\"");
  auto start = [&] {
    auto a = std::make_unique<zrp::testing::FakeAgent>(
        connect, zrp::testing::FakeAgentOptions{.protocol = proto, .domain_info = info, .site_port = target});
    if (!a->WaitMessage("Agent connected with key")) {
      std::fprintf(stderr, "zrp_soak_agent: not greeted\n");
      std::exit(1);
    }
    std::printf("KEY %s\n", a->Key().c_str());
    std::fflush(stdout);
    return a;
  };
  auto agent = start();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "reconnect") {
      agent->Kill();
      agent = start();
    }
  }
  agent->Kill();
  std::_Exit(0);
}
