#include "tests/e2e/hollis_proxy_fixture.h"

#include <signal.h>
#include <strings.h>

#include <cstring>
#include <fstream>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct BodySource {
  uint64_t left;
  static size_t Read(char* buf, size_t size, size_t n, void* self) {
    auto* s = static_cast<BodySource*>(self);
    size_t len = std::min<uint64_t>(size * n, s->left);
    std::memset(buf, 'x', len);
    s->left -= len;
    return len;
  }
};

}  // namespace

std::string StorageHost(const std::string& region) {
  return region + ".storage." + std::string(kDomain);
}
std::string Direct(const std::string& region) { return "https://" + ApiHost(region) + ":443"; }

ProxyRequest PutTo(std::string url, std::string body) {
  ProxyRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Answer Send(const fs::path& socket, const ProxyRequest& r) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  if (!r.target.empty()) curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, r.target.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  BodySource source{r.generatedBytes};
  if (r.generatedBytes > 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &BodySource::Read);
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.generatedBytes));
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, r.expectContinue ? "Expect: 100-continue" : "Expect:");
  if (r.expectContinue) curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  a.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

std::string HeaderOf(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  }
  return "";
}

void HollisProxyTest::SetUp() {
  PlatformTest::SetUp();
  if (!host_) return;
  host_->SetHosts({ApiHost("us1"), StorageHost("us1")});
  hollisBinary_ = host_->releaseFolder("hollis") / "hollis";
  fs::copy_file(BuiltProgram(hollisProgram_), hollisBinary_);
  agentCommon_ = host_->componentCommon("vantor_agent");
  fs::create_directories(agentCommon_ / "config");
  socket_ = host_->componentCommon("hollis") / "communicator.sock";
}

void HollisProxyTest::TearDown() {
  if (hollis_) {
    hollis_->Signal(SIGTERM);
    hollis_->Wait(std::chrono::seconds(5));
  }
  PlatformTest::TearDown();
}

void HollisProxyTest::StartSim() {
  StartSimulatorWith({"--host", ApiHost("us1"), "--host", StorageHost("us1")});
}

void HollisProxyTest::WriteServers(const std::vector<std::pair<std::string, double>>& measured,
                                   const std::vector<std::string>& configured) {
  json smart = json::object();
  for (const auto& [server, metric] : measured) {
    smart[server] = {{"metric", metric}, {"is_jailed", false}, {"conn_rtt_avg", 1.0}};
  }
  json config = {{"message_server", configured}};
  // Replaced whole, as the agent does, so the watcher never sees half a file.
  auto write = [](const fs::path& path, const std::string& text) {
    fs::path tmp = path.string() + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, path);
  };
  write(agentCommon_ / "config.json", config.dump());
  write(agentCommon_ / "config" / "SmartSocket.json", smart.dump());
}

void HollisProxyTest::StartHollis(std::map<std::string, std::string> env) {
  env["BOOTSTRAP_CLIENT_ID"] = kClientId;
  env["ORVANE_INGRESS_DOMAIN"] = kDomain;
  hollis_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {hollisBinary_.string()},
      .cwd = host_->releaseFolder("hollis"),
      .env = env,
      .outputDir = host_->scratch(),
  });
  ASSERT_TRUE(WaitUntil([&] { return HollisLogHas("hollis started."); }))
      << HollisLog() << hollis_->Stderr();
}

std::string HollisProxyTest::HollisLog() const {
  return ReadFileOrEmpty(host_->componentCommon("hollis") / "hollis.log");
}

Answer HollisProxyTest::Put(const std::string& host, const std::string& path,
                            const std::string& body) {
  return Send(socket_, PutTo("http://" + host + path, body)
                           .Header("Component-ID: test_component")
                           .Header("Content-Type: application/json"));
}

void HollisProxyTest::StartTinyproxy() {
  const auto conf = host_->scratch() / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << kProxyPort
                      << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 10\n"
                         "Allow 127.0.0.1\nBasicAuth user pass\nConnectPort 443\n";
  proxy_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                            .cwd = {},
                            .env = {},
                            .outputDir = host_->scratch() / "proxy"});
  ASSERT_TRUE(WaitUntil([] { return Accepts(kProxyPort); })) << proxy_->Stderr();
}

}  // namespace e2e
