#pragma once

#include <string>

namespace pingwell {

// testResult: one tested address.
struct TestResult {
  std::string Address;
  bool SocketConnectRes = false;
  bool OrvPingRes = false;
  bool BootstrapURLFail = false;
  bool StorageURLFail = false;
  bool TLSConnectRes = false;
  bool AgentPingRes = false;

  // Of the four tests (the two fail flags do not count).
  int getPassCount() const;
  bool isAllPassed() const { return getPassCount() == 4; }
  // {"address":..,"socket_connect_res":..,...} in declaration order, compact.
  std::string ToJson() const;
};

}  // namespace pingwell
