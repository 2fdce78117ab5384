/*
 * Drives the simulator's admin port on the loopback address with libcurl. Request opens a fresh
 * easy handle for each call, gathers the response body through Collect and returns the HTTP status
 * or -1. Get turns a 200 body into JSON and Post discards the body. WaitFor repeats Get until some
 * array element satisfies the caller's predicate or the limit passes, and Header reads values out
 * of the request records such polls return.
 */
#include "tests/e2e/sim_admin.h"

#include <curl/curl.h>
#include <strings.h>

#include "testing/child_process.h"

namespace e2e {

using testing_support::WaitUntil;

// For example, region "eu" gives "eu.api.orvane.example".
std::string ApiHost(const std::string& region) { return region + ".api." + kDomain; }

namespace {

// libcurl write callback: appends each chunk of size*n bytes to the std::string given as WRITEDATA
// and reports every byte consumed, since a smaller count makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int SimAdmin::Request(const std::string& method, const std::string& path, const std::string& body,
                      std::string* out) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Large bodies (a fault's answer of many megabytes) take the simulator a while to read.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L + static_cast<long>(body.size() >> 20));
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  out->clear();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  long status = -1;
  // status stays -1 when the transfer itself fails, such as a refused connection or the timeout,
  // so callers can tell that apart from any HTTP status.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return static_cast<int>(status);
}

nlohmann::json SimAdmin::Get(const std::string& path) const {
  std::string out;
  // Any status but 200 gives a null value; a malformed body gives nlohmann's discarded value
  // instead of throwing.
  if (Request("GET", path, "", &out) != 200) return nlohmann::json();
  return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
}

int SimAdmin::Post(const std::string& path, const std::string& body) const {
  std::string out;
  return Request("POST", path, body, &out);
}

nlohmann::json SimAdmin::WaitFor(const std::string& path,
                                 const std::function<bool(const nlohmann::json&)>& match,
                                 std::chrono::milliseconds limit) const {
  nlohmann::json found;
  WaitUntil(
      [&] {
        const nlohmann::json all = Get(path);
        // A failed Get yields null, so an unreachable simulator counts as no match until the
        // limit; on timeout found stays null.
        if (!all.is_array()) return false;
        for (const auto& item : all) {
          if (match(item)) {
            found = item;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::string Header(const nlohmann::json& request, const std::string& name) {
  if (!request.contains("headers")) return "";
  for (const auto& h : request["headers"]) {
    // Entries that are not two-element pairs are skipped.
    if (h.size() == 2 && ::strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0)
      return h[1].get<std::string>();
  }
  return "";
}

}  // namespace e2e
