/*
 * Scores and serializes one tested address: getPassCount adds the four test flags as 0 or 1 each.
 * ToJson fills an object with snake_case keys and renders it through common::json::Marshal.
 */
#include "pingwell/test_result.h"

#include "common/json/go_json.h"

namespace pingwell {

int TestResult::getPassCount() const {
  return int{SocketConnectRes} + int{OrvPingRes} + int{TLSConnectRes} + int{AgentPingRes};
}

std::string TestResult::ToJson() const {
  common::json::Json j = common::json::Json::object();
  j["address"] = Address;
  j["socket_connect_res"] = SocketConnectRes;
  j["orv_ping_res"] = OrvPingRes;
  j["bootstrap_url_fail"] = BootstrapURLFail;
  j["storage_url_fail"] = StorageURLFail;
  j["tls_connect_res"] = TLSConnectRes;
  j["agent_ping_res"] = AgentPingRes;
  return common::json::Marshal(j);
}

}  // namespace pingwell
