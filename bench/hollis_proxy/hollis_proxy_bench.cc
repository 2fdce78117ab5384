// hollis's proxy socket against nginx (keepalive 2, 2 with its access log on, and 64) as
// unix-socket reverse proxies to one HTTPS upstream, in one network namespace, interleaved, three
// runs of five seconds, medians. Two floors run alongside: "bare kj proxy", a kj::HttpServer
// forwarding every request to the same upstream over hollis's TLS client, dialer and connection
// pool (what KJ and the connections cost, without signing, logging or metrics), and "bare kj (no
// upstream)", a kj::HttpServer answering itself (the floor of the server side alone). CPU per
// request is each server process's user and system time from /proc over a run, divided by its
// requests.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cpu_ticks.h"
#include "load_generator.h"
#include "testing/child_process.h"
#include "testing/disposable_host.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::DisposableHost;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

namespace {

// hollis gets the same id in its bootstrap config and in its environment.
constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";
constexpr char kDomain[] = "orvane.example";
// Both hosts are made resolvable on the disposable host and are named in the upstream certificate,
// so TLS verification succeeds for either.
const std::string kApiHost = std::string("us1.api.") + kDomain;
const std::string kStorageHost = std::string("us1.storage.") + kDomain;

// True only when the shell command exits with 0. A shell that cannot be started also counts as
// failure.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// One figure of /proc/<pid>/smaps_rollup ("Rss", "Pss", "Private_Dirty", ...) in kB.
long MemoryKb(pid_t pid, const std::string& name) {
  // Lines look like "Rss:   1234 kB"; stol skips the spaces and stops at the unit. Matching the
  // name with its colon keeps "Rss" from matching a longer name that starts with it. -1 means the
  // figure was not found.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// An even count takes the upper middle value: {1,2,3,4} gives 3. An empty set gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::unique_ptr<ChildProcess> StartNginx(const fs::path& conf, const fs::path& out) {
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {"/usr/sbin/nginx", "-c", conf.string()}, .cwd = {}, .env = {}, .outputDir = out});
}

std::string NginxHead(const fs::path& dir, const std::string& name) {
  // The shared head of both nginx configs: one worker in the foreground, and every file kept in
  // dir under `name`. keepalive_requests is high enough that no client connection is closed for
  // its request count during a run. The http block is left open for the caller to close.
  return fmt::format(
      "daemon off;\nuser root root;\nworker_processes 1;\npid {0}/{1}.pid;\nerror_log {0}/{1}.err "
      "warn;\nevents {{ worker_connections 4096; }}\nhttp {{\n access_log off;\n "
      "client_body_temp_path {0}/{1}-body;\n proxy_temp_path {0}/{1}-proxy;\n "
      "keepalive_requests 10000000;\n",
      dir.string(), name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: hollis_proxy_bench BUILD_DIR [RUNS SECONDS]\n";
    return 2;
  }
  // Fewer or shorter runs only for a quick look while working; the report uses the defaults.
  const int kRuns = argc == 4 ? std::stoi(argv[2]) : 3;
  const auto kRunTime = std::chrono::seconds(argc == 4 ? std::stoi(argv[3]) : 5);
  const fs::path build = fs::absolute(argv[1]);
  // Needs root. The host provides the scratch directory used for every file below.
  auto created = DisposableHost::Create();
  if (!created) {
    std::cerr << "needs root for a disposable host: " << created.error().message() << "\n";
    return 1;
  }
  DisposableHost& h = **created;
  const fs::path dir = h.scratch() / "bench";
  fs::create_directories(dir);

  // The upstream's certificate, trusted by the host (hollis) and by nginx.
  const fs::path crt = dir / "up.crt", key = dir / "up.key";
  // A self-signed P-256 certificate for both host names and 127.0.0.1. -nodes leaves the key
  // unencrypted, so nginx loads it without a passphrase.
  if (!Run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout {} -out {} -days 2 -subj /CN=bench-upstream -addext "
                       "subjectAltName=DNS:{},DNS:{},IP:127.0.0.1 2>/dev/null",
                       key.string(), crt.string(), kApiHost, kStorageHost))) {
    std::cerr << "openssl failed\n";
    return 1;
  }
  h.SetHosts({kApiHost, kStorageHost});
  h.SetCaBundle(ReadFileOrEmpty(crt));

  std::ofstream(dir / "upstream.conf")
      << NginxHead(dir, "upstream")
      << fmt::format(
             " server {{\n  listen 127.0.0.1:443 ssl;\n  ssl_certificate {};\n  "
             "ssl_certificate_key "
             "{};\n  location / {{ return 200 \"0123456789abcdef\"; }}\n }}\n}}\n",
             crt.string(), key.string());
  const fs::path sock2 = dir / "nginx2.sock", sock64 = dir / "nginx64.sock";
  const fs::path sock2log = dir / "nginx2log.sock";
  std::string proxyConf = NginxHead(dir, "proxy");
  // hollis logs every request, so one nginx proxy logs every request too.
  const std::string accessLog = "access_log " + (dir / "access.log").string() + ";";
  // Each variant gets one upstream block and one unix-socket server. The {5} slot holds the
  // access_log line only for k2log and is empty for the others. An empty Connection header with
  // HTTP/1.1 lets nginx keep up to `keepalive` idle upstream connections.
  for (auto [name, keepalive, sock, log] :
       {std::tuple{"k2", 2, sock2, std::string()}, std::tuple{"k64", 64, sock64, std::string()},
        std::tuple{"k2log", 2, sock2log, accessLog}}) {
    proxyConf += fmt::format(
        " upstream {0} {{ server 127.0.0.1:443; keepalive {1}; }}\n server {{\n  listen unix:{2};\n"
        "  {5}\n  location / {{\n   proxy_pass https://{0};\n   proxy_http_version 1.1;\n"
        "   proxy_set_header Connection \"\";\n   proxy_ssl_verify on;\n"
        "   proxy_ssl_trusted_certificate {3};\n   proxy_ssl_server_name on;\n"
        "   proxy_ssl_name {4};\n   proxy_ssl_session_reuse on;\n  }}\n }}\n",
        name, keepalive, sock.string(), crt.string(), kStorageHost, log);
  }
  // Closes the http block that NginxHead left open.
  proxyConf += "}\n";
  std::ofstream(dir / "proxy.conf") << proxyConf;
  auto upstream = StartNginx(dir / "upstream.conf", dir / "upstream-out");
  // One nginx process serves all three proxy variants, so the three nginx targets below share its
  // pid.
  auto nginx = StartNginx(dir / "proxy.conf", dir / "proxy-out");

  // hollis in its install layout, the upstream as its one direct ingress server.
  h.WriteBootstrapCfg(kClientId);
  h.WriteHeartbeat("us1");
  h.WriteCredentials();
  const std::string server = "https://" + kApiHost + ":443";
  const fs::path agent = h.componentCommon("vantor_agent");
  fs::create_directories(agent / "config");
  // hollis is given the api host on 443 as its only server in both configs, so it reaches the same
  // upstream nginx as the others.
  std::ofstream(agent / "config" / "SmartSocket.json")
      << nlohmann::json{{server, {{"metric", 1}, {"is_jailed", false}}}}.dump();
  std::ofstream(agent / "config.json") << nlohmann::json{{"message_server", {server}}}.dump();
  const fs::path hollisBinary = h.releaseFolder("hollis") / "hollis";
  // The freshly built binary replaces any copy already in the release folder.
  fs::copy_file(build / "hollis/hollis", hollisBinary, fs::copy_options::overwrite_existing);
  auto hollis = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {hollisBinary.string()},
      .cwd = h.releaseFolder("hollis"),
      .env = {{"BOOTSTRAP_CLIENT_ID", kClientId}, {"ORVANE_INGRESS_DOMAIN", kDomain}},
      .outputDir = dir / "hollis-out"});
  const fs::path hollisSock = h.componentCommon("hollis") / "communicator.sock";
  const fs::path kjSock = dir / "kj.sock";
  auto bareKj = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {(build / "bench/hollis_proxy/bare_kj_server").string(), kjSock.string()},
      .cwd = {},
      .env = {},
      .outputDir = dir / "kj-out"});
  // It trusts the system store, as hollis does: the host's bundle holds the upstream's certificate.
  const fs::path kjProxySock = dir / "kj-proxy.sock";
  // It dials the storage host on 443, the same name the nginx proxies verify.
  auto bareKjProxy = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = {(build / "bench/hollis_proxy/bare_kj_proxy").string(),
                                     kjProxySock.string(), kStorageHost},
                            .cwd = {},
                            .env = {},
                            .outputDir = dir / "kj-proxy-out"});
  // Each server's socket file appears once it listens. All six must appear within ten seconds.
  if (!WaitUntil(
          [&] {
            return fs::exists(hollisSock) && fs::exists(sock2) && fs::exists(sock64) &&
                   fs::exists(sock2log) && fs::exists(kjSock) && fs::exists(kjProxySock);
          },
          std::chrono::seconds(10))) {
    std::cerr << "servers did not start\n"
              << ReadFileOrEmpty(dir / "upstream.err") << ReadFileOrEmpty(dir / "proxy.err")
              << nginx->Stderr();
    return 1;
  }

  // Each target's CPU is its process's, nginx's with its workers.
  struct Target {
    std::string name;
    fs::path socket;
    pid_t pid;
  };
  // The three nginx entries share one pid, so each of their CPU figures covers the master, its
  // worker and all three nginx servers.
  const std::vector<Target> targets = {{"hollis", hollisSock, hollis->pid()},
                                       {"nginx keepalive 2", sock2, nginx->pid()},
                                       {"nginx k2 access log", sock2log, nginx->pid()},
                                       {"nginx keepalive 64", sock64, nginx->pid()},
                                       {"bare kj proxy", kjProxySock, bareKjProxy->pid()},
                                       {"bare kj (no upstream)", kjSock, bareKj->pid()}};
  // A 300 ms check with one client and no body. Any target that gets no answer or any error stops
  // the bench before measuring.
  for (const auto& t : targets) {
    auto r = bench::RunLoad(t.socket, kStorageHost, "/bucket/object", 1, 0,
                            std::chrono::milliseconds(300));
    if (r.requestsPerSecond == 0 || r.errors > 0) {
      std::cerr << t.name << " does not answer 200 (errors " << r.errors << ")\n"
                << ReadFileOrEmpty(h.componentCommon("hollis") / "hollis.log")
                << bareKjProxy->Stderr();
      return 1;
    }
  }
  // A second of quiet first, so the idle figures show hollis at rest after its first requests.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The per-mapping figures, to see which libraries the idle pages belong to.
  std::ofstream(build / "bench" / "hollis_proxy" / "hollis-idle-smaps.txt")
      << std::ifstream("/proc/" + std::to_string(hollis->pid()) + "/smaps").rdbuf();
  const long idleRss = MemoryKb(hollis->pid(), "Rss");
  const long idlePss = MemoryKb(hollis->pid(), "Pss");
  // File pages (program and library code and data read from disk) against the process's own
  // memory (heap, stacks, written data).
  const long idleFile = MemoryKb(hollis->pid(), "Rss") - MemoryKb(hollis->pid(), "Anonymous");
  const long idleOwn = MemoryKb(hollis->pid(), "Anonymous");

  const std::vector<int> clients = {1, 4, 16};
  const std::vector<size_t> bodies = {0, 4096};
  // (target, clients, body) -> per-run figures.
  std::map<std::tuple<std::string, int, size_t>, std::vector<bench::LoadResult>> results;
  std::map<std::tuple<std::string, int, size_t>, std::vector<double>> cpuPerRequest;
  // Runs form the outer loop, so each run passes through every target in turn and a slow spell on
  // the host spreads over all targets.
  for (int run = 0; run < kRuns; ++run) {
    for (int c : clients) {
      for (size_t b : bodies) {
        for (const auto& t : targets) {
          // CPU is read just before and after the load, so each figure covers only the time that
          // target was driven.
          const double before = bench::CpuMicros(t.pid);
          auto r = bench::RunLoad(t.socket, kStorageHost, "/bucket/object", c, b, kRunTime);
          const double used = bench::CpuMicros(t.pid) - before;
          results[{t.name, c, b}].push_back(r);
          // A run with no requests records 0 rather than dividing by zero.
          cpuPerRequest[{t.name, c, b}].push_back(r.requests > 0 ? used / r.requests : 0);
        }
      }
    }
  }

  std::cout << "\nhollis proxy socket vs nginx, unix socket -> verified TLS upstream (16-byte "
               "answers), PUT, medians of "
            << kRuns << " runs of " << kRunTime.count() << " s\n"
            << "bare kj proxy: kj::HttpServer forwarding over hollis's TLS client, dialer and pool "
               "(no signing, logging, metrics); bare kj (no upstream): kj::HttpServer answering "
               "itself\n\n";
  std::cout << fmt::format("| {:<21} | {:>7} | {:>5} | {:>9} | {:>8} | {:>8} | {:>10} | {:>6} |\n",
                           "proxy", "clients", "body", "req/s", "p50 ms", "p99 ms", "CPU us/req",
                           "errors");
  std::cout << "|-----------------------|---------|-------|-----------|----------|----------|-----"
               "-------|--------|\n";
  nlohmann::json out = nlohmann::json::array();
  for (int c : clients) {
    for (size_t b : bodies) {
      for (const auto& t : targets) {
        const auto& rs = results[{t.name, c, b}];
        std::vector<double> rps, p50, p99;
        // Errors are summed over all runs, not taken as a median.
        long errors = 0;
        for (const auto& r : rs) {
          rps.push_back(r.requestsPerSecond);
          p50.push_back(r.p50Ms);
          p99.push_back(r.p99Ms);
          errors += r.errors;
        }
        // Each run's CPU was divided by that run's own request count; the median is taken over
        // those ratios.
        const double cpu = Median(cpuPerRequest[{t.name, c, b}]);
        std::cout << fmt::format(
            "| {:<21} | {:>7} | {:>5} | {:>9.0f} | {:>8.3f} | {:>8.3f} | {:>10.1f} | {:>6} |\n",
            t.name, c, b, Median(rps), Median(p50), Median(p99), cpu, errors);
        out.push_back({{"proxy", t.name},
                       {"clients", c},
                       {"body", b},
                       {"rps", Median(rps)},
                       {"p50_ms", Median(p50)},
                       {"p99_ms", Median(p99)},
                       {"cpu_us_per_request", cpu},
                       {"errors", errors}});
      }
    }
  }
  // The figures are in kB; dividing by 1024 gives MB.
  std::cout << fmt::format(
      "\nhollis idle after the first requests: RSS {:.1f} MB (file pages {:.1f} MB, anonymous "
      "{:.1f} MB), PSS {:.1f} MB\n",
      idleRss / 1024.0, idleFile / 1024.0, idleOwn / 1024.0, idlePss / 1024.0);
  std::ofstream(build / "bench" / "hollis_proxy" / "results.json")
      << nlohmann::json{{"results", out},
                        {"hollis_idle_rss_kb", idleRss},
                        {"hollis_idle_pss_kb", idlePss},
                        {"hollis_idle_anonymous_kb", idleOwn}}
             .dump(1)
      << "\n";

  // All servers are signalled first, then each gets up to five seconds, so their shutdowns
  // overlap.
  hollis->Signal(SIGTERM);
  bareKj->Signal(SIGTERM);
  bareKjProxy->Signal(SIGTERM);
  nginx->Signal(SIGTERM);
  upstream->Signal(SIGTERM);
  hollis->Wait(std::chrono::seconds(5));
  bareKj->Wait(std::chrono::seconds(5));
  bareKjProxy->Wait(std::chrono::seconds(5));
  nginx->Wait(std::chrono::seconds(5));
  upstream->Wait(std::chrono::seconds(5));
  return 0;
}
