#include "tests/e2e/demo_provisioning.h"

#include <sys/stat.h>

#include <iostream>
#include <sstream>

#include "testing/child_process.h"

namespace e2e {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadFileOrEmpty;

std::vector<std::string> ProvisioningHosts(const std::string& domain) {
  return {"us.deployment." + domain, "us.bootstrap." + domain, "us.api." + domain,
          "us.storage." + domain, "us." + domain};
}

std::vector<std::string> ProvisioningSimArgs(const std::string& domain) {
  std::vector<std::string> args = {"--ping-listen", kPingListen, "--deploy-token", kDeployToken};
  for (const auto& h : ProvisioningHosts(domain)) {
    args.push_back("--host");
    args.push_back(h);
  }
  return args;
}

std::vector<std::string> WithProvisioningHosts(std::vector<std::string> names) {
  for (auto& n : ProvisioningHosts()) names.push_back(std::move(n));
  return names;
}

std::vector<std::string> WithProvisioningSimArgs(std::vector<std::string> argv) {
  for (auto& a : ProvisioningSimArgs()) argv.push_back(std::move(a));
  return argv;
}

ToolRun RunTool(const fs::path& program, const std::vector<std::string>& args,
                const fs::path& outputDir, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::create_directories(outputDir);
  ChildProcess p({.argv = argv, .cwd = {}, .env = env, .outputDir = outputDir});
  ToolRun run;
  auto status = p.Wait(std::chrono::seconds(60));
  run.status = status ? *status : -1;
  run.out = p.Stdout();
  run.err = p.Stderr();
  return run;
}

namespace {

void Say(const std::string& text) { std::cout << "\n== " << text << std::endl; }
void Show(const std::string& output) {
  std::istringstream lines(output);
  for (std::string l; std::getline(lines, l);) std::cout << "   | " << l << "\n";
  std::cout.flush();
}

}  // namespace

bool DemoProvisionHost(const fs::path& build, const testing_support::DisposableHost& h) {
  const fs::path ssl = h.bootstrapCommon() / "ssl";
  fs::create_directories(ssl);
  Say(std::string("Provisioning the host with ferrow (token us1:<secret>) into ") + ssl.string());
  ToolRun run =
      RunTool(build / "ferrow/ferrow", {"-token", kInstallToken, "-filepath", ssl.string()},
              h.scratch() / "ferrow", {{"ORVANE_INGRESS_DOMAIN", kDomain}});
  Show(run.out);
  std::cout << "   ferrow exited with status " << run.status << "\n";
  if (run.status != 0) {
    std::cerr << run.err;
    return false;
  }
  // The installer's part: the agent configuration lives in the agent's common folder.
  const fs::path agentCommon = h.base() / "components/vantor_agent/common";
  fs::create_directories(agentCommon);
  fs::copy_file(ssl / "config.json", agentCommon / "config.json",
                fs::copy_options::overwrite_existing);
  for (const char* name : {"cafile.pem", "client.crt", "client.key", "config.json"}) {
    struct stat st {};
    stat((ssl / name).c_str(), &st);
    std::cout << "   " << name << ": " << fs::file_size(ssl / name) << " bytes, mode 0" << std::oct
              << (st.st_mode & 0777) << std::dec << "\n";
  }
  const std::string config = ReadFileOrEmpty(ssl / "config.json");
  std::cout << "   config.json (the big configuration id is written back digit for digit):\n";
  Show(config);
  return true;
}

bool DemoCheckConnectivity(const fs::path& build, const testing_support::DisposableHost& h) {
  const fs::path ssl = h.bootstrapCommon() / "ssl";
  Say("Checking connectivity with pingwell against the provisioned files");
  ToolRun run = RunTool(build / "pingwell/pingwell", {"-filepath", ssl.string()},
                        h.scratch() / "pingwell", {{"ORVANE_INGRESS_DOMAIN", kDomain}});
  Show(run.out);
  std::cout << "   pingwell exited with status " << run.status << "\n";
  return run.status == 0;
}

}  // namespace e2e
