/*
 * Opens an HTTP CONNECT tunnel through a proxy. OpenConnectTunnel keeps the stream, request head
 * and answer buffer in one heap TunnelExchange, writes the head, and ReadAnswerHead reads until
 * HeadEnd finds the blank line or the buffer fills. TunnelOrFailure then checks the status line: a
 * 2xx gives back the stream, replaying bytes read past the head first; anything else becomes a
 * DialFailure naming the proxy.
 */
#include "hollis/ingress/connect_tunnel.h"

#include <optional>
#include <string_view>

#include "common/util/hex.h"
#include "hollis/ingress/dial_failure.h"
#include "hollis/ingress/prefixed_stream.h"

namespace hollis::ingress {
namespace {

// Long enough for any reason phrase a proxy sends; the rest is dropped.
constexpr size_t kMaxReasonBytes = 64;

struct ConnectStatus {
  int code = 0;
  std::string reason;
};

// The parts of a CONNECT that must outlive its promise steps.
struct TunnelExchange {
  kj::Own<kj::AsyncIoStream> stream;
  std::string address;
  std::string requestHead;
  // Fixed size of kMaxConnectAnswerBytes; filled counts the bytes read into it so far.
  kj::Array<kj::byte> answer = kj::heapArray<kj::byte>(kMaxConnectAnswerBytes);
  size_t filled = 0;

  std::string_view received() const {
    return {reinterpret_cast<const char*>(answer.begin()), filled};
  }
  kj::Exception failure(const std::string& what) const {
    return DialFailure("proxy " + address + " " + what);
  }
  kj::Exception ioFailure(const kj::Exception& e) const {
    return failure("failed during CONNECT: " + std::string(e.getDescription().cStr()));
  }
};

// The explicit length 3 keeps the NUL in the set; as a plain C string the set would end before it.
bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// The offset just past the blank line that ends a head, searching for line ends from `from`.
// Lines may end in CRLF or a bare LF.
std::optional<size_t> HeadEnd(std::string_view bytes, size_t from) {
  // Each LF is checked for a following LF, with at most one CR between. For "HTTP/1.1 200
  // OK\r\n\r\nXY" the LF at 16 is followed by CR at 17 and LF at 18, giving 19, the offset of X.
  for (size_t lf = bytes.find('\n', from); lf != std::string_view::npos;
       lf = bytes.find('\n', lf + 1)) {
    size_t next = lf + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The reason phrase as it may appear in an error: printable ASCII only, bounded.
std::string PrintableReason(std::string_view reason) {
  std::string out;
  // Bytes past the first 64 are dropped, control and non-ASCII bytes become '?', then trailing
  // spaces are trimmed.
  for (char c : reason.substr(0, kMaxReasonBytes)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "HTTP/1.x NNN reason".
std::optional<ConnectStatus> ParseStatusLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kVersion = "HTTP/1.";
  // Fixed offsets: minor version digit at 7, space at 8, status digits at 9 to 11; a line of
  // exactly 12 bytes has no reason.
  if (line.size() < 12 || line.substr(0, kVersion.size()) != kVersion || !IsDigit(line[7]) ||
      line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11])) {
    return std::nullopt;
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  ConnectStatus status;
  // For "HTTP/1.1 407 Proxy Authentication Required" the code is 4*100 + 0*10 + 7 = 407 and the
  // reason starts at offset 13.
  status.code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (line.size() > 13) status.reason = PrintableReason(line.substr(13));
  return status;
}

kj::Promise<size_t> ReadAnswerHead(TunnelExchange& x) {
  return x.stream->tryRead(x.answer.begin() + x.filled, 1, x.answer.size() - x.filled)
      .then(
          [&x](size_t n) -> kj::Promise<size_t> {
            if (n == 0) return x.failure("closed the connection before answering CONNECT");
            // A blank line may straddle the reads: look again from the last line end's bytes.
            size_t from = x.filled > 2 ? x.filled - 2 : 0;
            x.filled += n;
            if (auto end = HeadEnd(x.received(), from)) return *end;
            if (x.filled == x.answer.size()) {
              return x.failure("answered CONNECT with a head longer than " +
                               std::to_string(kMaxConnectAnswerBytes) + " bytes");
            }
            return ReadAnswerHead(x);
          },
          [&x](kj::Exception&& e) -> kj::Promise<size_t> { return x.ioFailure(e); });
}

kj::Promise<kj::Own<kj::AsyncIoStream>> TunnelOrFailure(TunnelExchange& x, size_t headEnd) {
  auto status = ParseStatusLine(x.received().substr(0, headEnd));
  if (!status) return x.failure("answered CONNECT with a malformed status line");
  // Any code outside 200 to 299 fails; that 407 gives "answered CONNECT with 407 Proxy
  // Authentication Required".
  if (status->code / 100 != 2) {
    std::string text = "answered CONNECT with " + std::to_string(status->code);
    if (!status->reason.empty()) text += " " + status->reason;
    return x.failure(text);
  }
  // Bytes that arrived after the head already belong to the tunnel, so they are copied out and
  // served before any further read from the stream.
  auto tunnelBytes = kj::heapArray<kj::byte>(x.answer.slice(headEnd, x.filled));
  return WithReadPrefix(kj::mv(x.stream), kj::mv(tunnelBytes));
}

}  // namespace

common::Result<std::string> BasicProxyAuthorization(const std::string& user,
                                                    const std::string& password) {
  if (HoldsLineBreakOrNul(user) || HoldsLineBreakOrNul(password)) {
    return common::Error("proxy credentials hold CR, LF or NUL");
  }
  // For user "u" and password "p" this gives "Basic dTpw", the Base64 of "u:p".
  return "Basic " + common::util::Base64Encode(user + ":" + password);
}

std::string ConnectRequestHead(const std::string& hostPort, const std::string& authorization) {
  // hostPort goes as given into both the request line and Host; with no authorization,
  // "example.net:443" gives "CONNECT example.net:443 HTTP/1.1\r\nHost: example.net:443\r\n\r\n".
  std::string head = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (!authorization.empty()) head += "Proxy-Authorization: " + authorization + "\r\n";
  return head + "\r\n";
}

kj::Promise<kj::Own<kj::AsyncIoStream>> OpenConnectTunnel(kj::Own<kj::AsyncIoStream> stream,
                                                          std::string requestHead,
                                                          std::string proxyAddress) {
  // Heap-held and attached at the end of the chain, since every step captures x by reference.
  auto exchange = kj::heap<TunnelExchange>();
  TunnelExchange& x = *exchange;
  x.stream = kj::mv(stream);
  x.address = kj::mv(proxyAddress);
  x.requestHead = kj::mv(requestHead);
  // A write failure and a read failure both become the same "failed during CONNECT" error naming
  // the proxy.
  return x.stream->write(x.requestHead.data(), x.requestHead.size())
      .then([&x]() { return ReadAnswerHead(x); },
            [&x](kj::Exception&& e) -> kj::Promise<size_t> { return x.ioFailure(e); })
      .then([&x](size_t headEnd) { return TunnelOrFailure(x, headEnd); })
      .attach(kj::mv(exchange));
}

}  // namespace hollis::ingress
