#include "hollis/proxydiscovery/url.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace hollis::proxydiscovery {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

common::Result<std::string> Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return common::Error("parse: invalid URL escape in user information");
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// The port after the host must be digits (or empty).
bool ValidHostPort(const std::string& host) {
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return true;
  if (host.find(']', colon) != std::string::npos) return true;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(host[i]))) return false;
  }
  return true;
}

std::string WithScheme(std::string text, const std::string& defaultScheme) {
  if (text.rfind("//", 0) == 0) {
    return defaultScheme.empty() ? text : defaultScheme + ":" + text;
  }
  if (text.find("://") == std::string::npos) {
    text = "//" + text;
    if (!defaultScheme.empty()) text = defaultScheme + ":" + text;
  }
  return text;
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || user) {
    out += "//";
    if (user) {
      out += *user;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
  }
  out += path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

common::Result<Url> ParseURL(const std::string& text, const std::string& defaultScheme) {
  std::string s = WithScheme(Trim(text), defaultScheme);
  if (HasControl(s)) return common::Error("parse: invalid control character in URL");
  Url u;
  if (auto hash = s.find('#'); hash != std::string::npos) {
    u.fragment = s.substr(hash + 1);
    s.resize(hash);
  }
  if (auto q = s.find('?'); q != std::string::npos) {
    u.rawQuery = s.substr(q + 1);
    s.resize(q);
  }
  if (s.rfind("//", 0) != 0) {
    auto colon = s.find(':');
    auto slash = s.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
      u.scheme = s.substr(0, colon);
      if (!ValidScheme(u.scheme)) return common::Error("parse: missing protocol scheme");
      s = s.substr(colon + 1);
    }
  }
  if (s.rfind("//", 0) == 0) {
    s = s.substr(2);
    auto end = s.find('/');
    std::string authority = s.substr(0, end);
    u.path = end == std::string::npos ? "" : s.substr(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      std::string info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto colon = info.find(':');
      auto user = Unescape(info.substr(0, colon));
      if (!user) return user.error();
      u.user = *user;
      if (colon != std::string::npos) {
        auto pass = Unescape(info.substr(colon + 1));
        if (!pass) return pass.error();
        u.password = *pass;
      }
    }
    if (authority.find(' ') != std::string::npos) {
      return common::Error("parse: invalid character in host name");
    }
    if (!ValidHostPort(authority)) return common::Error("parse: invalid port after host");
    u.host = authority;
  } else {
    u.path = s;
  }
  return u;
}

Url ParseTargetURL(const std::string& text, const std::string& defaultScheme) {
  auto parsed = ParseURL(text, defaultScheme);
  Url u;
  if (parsed) {
    u.scheme = parsed->scheme;
    u.host = parsed->host;
  }
  if (u.host.empty()) u.host = "*";
  return u;
}

common::Result<std::pair<std::string, uint16_t>> SplitHostPort(const Url* url) {
  if (url == nullptr) return common::Error("SplitHostPort nil: nil URL");
  std::string host = Trim(url->host);
  uint16_t port = 0;
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string digits = host.substr(colon + 1);
    host.resize(colon);
    if (!digits.empty()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || p != digits.data() + digits.size()) {
        return common::Error("SplitHostPort " + host + ": invalid port");
      }
      if (n > 65535) {
        return common::Error("SplitHostPort " + host + ": " + std::to_string(n) + " > 65535");
      }
      port = static_cast<uint16_t>(n);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, port);
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace hollis::proxydiscovery
