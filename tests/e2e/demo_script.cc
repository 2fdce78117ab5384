#include "tests/e2e/demo_script.h"

#include <zip.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/child_process.h"

namespace e2e {

namespace {

using json = nlohmann::json;
constexpr const char* kScriptInvocation = "demo-script-1";

std::map<std::string, std::string> Unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

}  // namespace

bool QueueSignedScriptDemo(const SimAdmin& admin) {
  // The client.crt that provisioning wrote already carries the simulator's signing intermediate.
  const std::string document =
      R"({"requiredShell":["bash"],"commands":[)"
      R"({"execute":"echo \"hello from $(uname -s), pid $$\"; id -un","metadata":{"step":"greet"}},)"
      R"({"execute":"ls /no/such/folder","metadata":{"step":"fail on purpose"}}]})";
  std::string out;
  const int signedStatus = admin.Request("POST", "/admin/sign-script", document, &out);
  const json sig = json::parse(out, nullptr, false);
  if (signedStatus != 200 || !sig.is_object()) {
    std::cout << "\n== The simulator did not sign the script: " << out << "\n";
    return false;
  }
  const json command = {
      {"invocationID", kScriptInvocation},
      {"destination", "script-results"},
      {"command",
       {{"cmdType", "run-script"},
        {"invocationType", "<platform>-script"},
        {"commandData", json::array({document})},
        {"parameters",
         {{"signature", sig["signature"]},
          {"security", {{"sha256Checksum", sig["sha256Checksum"]}, {"expiry", sig["expiry"]}}},
          {"timeoutSeconds", 30}}}}}};
  if (admin.Post("/admin/commands", command.dump()) != 202) {
    std::cout << "\n== The simulator did not queue the signed run-script command\n";
    return false;
  }
  std::cout << "\n== Queued a signed run-script command (" << kScriptInvocation
            << "), signed by the simulator's intermediate CA, which the host's client.crt "
               "carries\n";
  return true;
}

bool ShowSignedScriptDemo(const SimAdmin& admin) {
  const json done = admin.WaitFor("/admin/status-reports", [](const json& r) {
    return r["invocationId"] == kScriptInvocation && r["body"].is_object() &&
           r["body"]["status"] == "COMPLETED";
  });
  std::cout << "\n== Signed script " << kScriptInvocation << "\n";
  if (done.is_null() || !done["body"]["uploads"].is_array() || done["body"]["uploads"].empty()) {
    std::cout << "   the script did not complete with an archive\n";
    return false;
  }
  std::cout << "   status report COMPLETED: " << done["body"]["message"].dump() << "\n";
  std::string bytes;
  admin.Request("GET", "/admin/uploads/" + done["body"]["uploads"][0]["key"].get<std::string>(), "",
                &bytes);
  const auto entries = Unzip(bytes);
  for (const auto& [name, content] : entries) {
    std::cout << "   --- upload.zip: " << name << "\n";
    std::istringstream lines(content);
    for (std::string l; std::getline(lines, l);) std::cout << "   | " << l << "\n";
  }
  if (entries.empty()) std::cout << "   the archive could not be opened\n";
  return !entries.empty();
}

}  // namespace e2e
