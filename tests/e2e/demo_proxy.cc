#include "tests/e2e/demo_proxy.h"

#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace e2e {
namespace {

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

void WriteDemoServerFiles(const testing_support::DisposableHost& host) {
  const std::string server = "https://" + ApiHost("us1") + ":443";
  const auto common = host.componentCommon("vantor_agent");
  std::filesystem::create_directories(common / "config");
  std::ofstream(common / "config" / "SmartSocket.json")
      << nlohmann::json{{server, {{"metric", 1}, {"is_jailed", false}, {"conn_rtt_avg", 1}}}}
             .dump();
  // Provisioning normally wrote config.json already; it names the same server.
  if (!std::filesystem::exists(common / "config.json")) {
    std::ofstream(common / "config.json") << nlohmann::json{{"message_server", {server}}}.dump();
  }
}

void DemoProxyRequest(const testing_support::DisposableHost& host, const SimAdmin& admin) {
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
    std::cout << "   the request failed: " << curl_easy_strerror(rc) << std::endl;
    return;
  }
  std::cout << "   hollis answered " << status << " with the platform's body " << body << std::endl;
  const nlohmann::json seen = admin.WaitFor("/admin/requests?path=/v1/forward/test_component",
                                            [](const nlohmann::json&) { return true; });
  if (seen.is_null()) return;
  std::string signature;
  for (const auto& h : seen["headers"]) {
    if (h[0] == "Authorization") signature = h[1];
  }
  std::cout << "   the simulator saw it at " << seen.value("host", "") << seen.value("path", "")
            << ", signature " << (seen["verdict"] == "accepted" ? "verified" : "REJECTED") << " ("
            << signature.substr(0, 32) << "...)" << std::endl;
}

}  // namespace e2e
