/*
 * Runs the tool once. It checks the output folder, parses the token, fetches the agent files from
 * the token's regional deployment host with retries, and writes them with fixed permissions. Every
 * failure comes back as an error carrying an exit status, which fail prints with the ERROR tag and
 * returns. Console, logging, lookups, randomness and client creation all come through
 * FerrowEnvironment, and Run only holds references, so options and environment must outlive it.
 */
#include "ferrow/ferrow_app.h"

#include <fmt/format.h>

#include "common/cli/console_line.h"
#include "common/cli/masked_url.h"
#include "ferrow/agent_files.h"
#include "ferrow/exit_error.h"
#include "ferrow/file_set.h"
#include "ferrow/proxy_option.h"
#include "ferrow/token.h"

namespace ferrow {
namespace {

using common::cli::ConsoleLine;
using common::cli::MaskUrlCredentials;
using common::cli::TagColour;

constexpr std::string_view kHostPrefix = "https://";
constexpr std::string_view kHostInfix = "deployment.";

// A quoted text with escapes, as the diagnostic lines show values.
std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

class Run final {
 public:
  Run(const FerrowOptions& o, const FerrowEnvironment& env) : o_(o), env_(env) {}

  int Main() {
    auto folder = OutputFolder(o_.filepath);
    // The folder is checked before the token, so a bad path is reported even when the token is bad
    // too.
    if (!folder) return fail(folder.error());
    if (o_.debug) {
      log("Full token    : " + MaskToken(o_.token));
      log("File path     : " + *folder);
      log(std::string("Debug option  : ") + (o_.debug ? "true" : "false"));
      log(std::string("Curl mode     : ") + (o_.curlMode ? "true" : "false"));
    }
    auto token = ParseToken(o_.token, env_.fips);
    if (!token) return fail(token.error());
    const std::string apiHost = token->label + "." + std::string(kHostInfix) + env_.domain;
    const std::string url = std::string(kHostPrefix) + apiHost + "/api/v1/get_agent_files";
    if (o_.debug) {
      log("Parsed token  : " + MaskToken(o_.token));
      log("Token region  : " + token->label);
    }
    // On every run: the run-time domain setting decides which host receives the token's secret.
    log("Using endpoint: " + url);
    if (o_.debug) debugEnvironment(apiHost);

    auto files = getJson(*token, url);
    if (!files) return fail(files.error());
    // client.key gets 0600 and the other three files get 0700.
    const std::vector<OutputFile> set = {
        {"cafile.pem", files->cafilePem, 0700},
        {"client.key", files->clientKey, 0600},
        {"client.crt", files->clientCrt, 0700},
        {"config.json", files->configJson, 0700},
    };
    if (auto st = WriteFileSet(*folder, set); !st) return fail(st.error());
    *env_.console << ConsoleLine("Ferrow Passed", "PASS", TagColour::kGreen, env_.colour);
    return 0;
  }

 private:
  void log(const std::string& line) const { env_.log(line); }

  int fail(const common::Error& e) const {
    *env_.console << ConsoleLine(e.message(), "ERROR", TagColour::kRed, env_.colour);
    return ExitStatusOf(e);
  }

  void debugEnvironment(const std::string& apiHost) {
    log("HTTPS_PROXY (env): " + MaskUrlCredentials(env_.getenv("HTTPS_PROXY")));
    log("HTTP_PROXY (env) : " + MaskUrlCredentials(env_.getenv("HTTP_PROXY")));
    log("NO_PROXY (env)   : " + env_.getenv("NO_PROXY"));
    // Everything from the first colon on is dropped, so the lookup sees a bare host name.
    const std::string host = apiHost.substr(0, apiHost.find(':'));
    auto addrs = env_.resolve(host);
    if (addrs) {
      log(fmt::format("ferrow: DNS lookup for {} returned: {}", host, *addrs));
    } else {
      log(fmt::format("ferrow: DNS lookup for {} failed: {}", host, addrs.error().message()));
    }
  }

  common::Result<std::unique_ptr<HttpClient>> makeClient() {
    ClientSettings settings;
    // With no proxy flag and no curl mode, the client gets default settings.
    if (o_.httpsProxy.empty() && !o_.curlMode) return env_.clients(settings);
    settings.http11Only = o_.curlMode;
    if (o_.curlMode) log("TLS NextProtos advertised: [http/1.1]");
    if (!o_.httpsProxy.empty()) {
      log("Proxy in use: " + MaskUrlCredentials(o_.httpsProxy));
      // An unparsable proxy ends the run with ParseProxy's error, which getJson returns without
      // retrying.
      auto proxy = ParseProxy(o_.httpsProxy);
      if (!proxy) return proxy.error();
      if (o_.debug) {
        log(fmt::format("Proxy in use (detailed): scheme={}, host={} has_user={}", Quote("http"),
                        Quote(proxy->hostPort), proxy->hasUser ? "true" : "false"));
      }
      settings.proxy = std::move(*proxy);
    }
    return env_.clients(settings);
  }

  std::string requestDump(const std::string& url, const HeaderList& headers) const {
    std::string h;
    for (const auto& [name, value] : headers) {
      if (!h.empty()) h += ", ";
      // The token secret is masked as xxxxx; other values are quoted as sent.
      h += Quote(name) + ": " + Quote(name == "token_id" ? "xxxxx" : value);
    }
    return fmt::format("{{method: \"GET\", url: {}, headers: {{{}}}}}", Quote(url), h);
  }

  static std::string headersDump(const HeaderList& headers) {
    std::string out = "map[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (i) out += " ";
      // Output looks like map[a:[1] b:[2]].
      out += headers[i].first + ":[" + headers[i].second + "]";
    }
    return out + "]";
  }

  // checkConnection: any answer counts as reachable.
  common::Status checkConnection(HttpClient& client, const std::string& url,
                                 std::chrono::seconds timeout) {
    // No headers are sent, so the token secret never reaches the check hosts.
    auto r = client.Get(url, {}, timeout);
    if (o_.debug) {
      log("ferrow: connectivity check request was: " + requestDump(url, {}));
      log(r ? "ferrow: connectivity check response was: " + r->statusLine
            : std::string("ferrow: connectivity check response was: <nil>"));
    }
    if (!r) {
      log(fmt::format("ferrow: connectivity check {} failed with {}", url, r.error().message()));
      return ExitError(3, "Attempt to reach " + url + " failed. Result: :\n" + r.error().message());
    }
    *env_.console << ConsoleLine("Successfully able to reach " + url, "INFO", TagColour::kGreen,
                                 env_.colour);
    return common::Status::Ok();
  }

  common::Result<AgentFiles> getJson(const Token& token, const std::string& url) {
    const HeaderList headers = {{"token_id", token.secret},
                                {"Content-Type", "application/json"},
                                {"Cache-Control", "no-cache"}};
    std::string lastError;
    for (int attempt = 1; attempt <= kMaxRetries; ++attempt) {
      // Each attempt draws a new timeout between the two bounds from the environment's random
      // source.
      const std::chrono::seconds timeout(env_.randomInt(kMinTimeoutSeconds, kMaxTimeoutSeconds));
      auto client = makeClient();
      if (!client) return client.error();
      auto r = (*client)->Get(url, headers, timeout);
      if (o_.debug) {
        log("request was: " + requestDump(url, headers));
        if (r) {
          log("response headers were: " + headersDump(r->headers));
          // "HTTP/1.1 200 OK" logs as "200 OK"; a line without a space logs whole, since npos plus
          // one wraps to 0.
          log("response status was: " + r->statusLine.substr(r->statusLine.find(' ') + 1));
        }
        log("error was: " + (r ? std::string("<nil>") : Quote(r.error().message())));
      }
      if (r) {
        if (r->tls) {
          log("ferrow: TLS negotiated protocol = " + Quote(r->alpn));
          log(fmt::format("ferrow: TLS information = {}, {}", r->cipher, r->tlsVersion));
        }
        // Any HTTP answer ends the loop: a status outside 200 to 299 gives exit status 12 without
        // a retry, and a decode failure gives status 11.
        if (r->status < 200 || r->status > 299) {
          return ExitError(12, "Received an HTTP response code of: " + std::to_string(r->status));
        }
        return DecodeAgentFiles(r->body);
      }
      // Only transport failures get here and lead to another attempt.
      lastError = r.error().message();
      // Checks run once, after the first failure, against the bootstrap and api hosts of the same
      // label. An unreachable one ends the run with status 3.
      if (attempt == 1) {
        log(fmt::format("Attempt to connect to {} failed, performing extra connectivity checks",
                        url));
        const std::string base = std::string(kHostPrefix) + token.label;
        for (const std::string& check :
             {base + ".bootstrap." + env_.domain, base + ".api." + env_.domain}) {
          if (auto st = checkConnection(**client, check, timeout); !st) return st.error();
        }
      }
      log("API Request attempt " + std::to_string(attempt) + " out of " +
          std::to_string(kMaxRetries) + " Failed with error: " + lastError + ". " +
          (attempt < kMaxRetries ? "Retrying..." : ""));
    }
    // Status 13 after kMaxRetries transport failures, quoting the last one.
    return ExitError(13,
                     "Maximum max_retries reached. Unable to process API Request.:\n" + lastError);
  }

  const FerrowOptions& o_;
  const FerrowEnvironment& env_;
};

}  // namespace

std::vector<common::cli::FlagDef> FerrowFlags() {
  // The middle field is true for the two switches that OptionsFrom reads with Flag; the rest take
  // text.
  return {
      {"token", false, "A token to process"},
      {"https-proxy", false, "Manually set proxy"},
      {"filepath", false, "Manually set output file path"},
      {"debug", true, "Enable debug mode"},
      {"curl-mode", true, "Force HTTP/1.1 (disable HTTP/2/ALPN h2)"},
  };
}

FerrowOptions OptionsFrom(const common::cli::FlagParse& parsed) {
  FerrowOptions o;
  o.token = parsed.Text("token");
  o.httpsProxy = parsed.Text("https-proxy");
  o.filepath = parsed.Text("filepath");
  o.debug = parsed.Flag("debug");
  o.curlMode = parsed.Flag("curl-mode");
  return o;
}

int RunFerrow(const FerrowOptions& options, const FerrowEnvironment& env) {
  return Run(options, env).Main();
}

}  // namespace ferrow
