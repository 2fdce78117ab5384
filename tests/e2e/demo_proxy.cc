#include "tests/e2e/demo_proxy.h"

#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"

namespace e2e {
namespace {

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

void WriteDemoServerFiles(const testing_support::DisposableHost& host) {
  const auto common = host.componentCommon("vantor_agent");
  std::filesystem::create_directories(common / "config");
  // Provisioning normally wrote config.json already; without it the simulator's API host is the
  // one server.
  if (!std::filesystem::exists(common / "config.json")) {
    const std::string server = "https://" + ApiHost("us1") + ":443";
    std::ofstream(common / "config.json") << nlohmann::json{{"message_server", {server}}}.dump();
  }
  // The agent's measurement finds every configured server reachable: each one names a host of
  // the simulator.
  const auto config = nlohmann::json::parse(
      testing_support::ReadFileOrEmpty(common / "config.json"), nullptr, false);
  nlohmann::json measured = nlohmann::json::object();
  if (config.is_object() && config.contains("message_server")) {
    for (const auto& server : config["message_server"]) {
      if (!server.is_string()) continue;
      measured[server.get<std::string>()] = {
          {"metric", 1}, {"is_jailed", false}, {"conn_rtt_avg", 1}};
    }
  }
  std::ofstream(common / "config" / "SmartSocket.json") << measured.dump();
}

bool DemoProxyRequest(const testing_support::DisposableHost& host, const SimAdmin& admin) {
  const auto socket = host.componentCommon("hollis") / "communicator.sock";
  const std::string url = "http://" + ApiHost("us1") + "/v1/forward/test_component";
  std::cout << "\n== A component sends PUT " << url << " over " << socket.string() << std::endl;
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"event":"demo"})");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_slist* headers = curl_slist_append(nullptr, "Component-ID: test_component");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::cout << "   FAILED: the request did not complete: " << curl_easy_strerror(rc) << std::endl;
    return false;
  }
  std::cout << "   hollis answered " << status << " with the platform's body " << body << std::endl;
  if (status != 200) {
    std::cout << "   FAILED: the platform did not accept the request" << std::endl;
    return false;
  }
  const nlohmann::json seen = admin.WaitFor("/admin/requests?path=/v1/forward/test_component",
                                            [](const nlohmann::json&) { return true; });
  if (seen.is_null()) {
    std::cout << "   FAILED: the simulator saw no such request" << std::endl;
    return false;
  }
  std::string signature;
  for (const auto& h : seen["headers"]) {
    if (h[0] == "Authorization") signature = h[1];
  }
  const bool verified = seen["verdict"] == "accepted";
  std::cout << "   the simulator saw it at " << seen.value("host", "") << seen.value("path", "")
            << ", signature " << (verified ? "verified" : "REJECTED") << " ("
            << signature.substr(0, 32) << "...)" << std::endl;
  return verified;
}

}  // namespace e2e
