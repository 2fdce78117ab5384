/*
 * Parses the start of a TLS connection without a TLS library. FirstRecordSize reads the 5-byte
 * record header to tell how many bytes the first record needs, and ReadClientHello walks that
 * record's ClientHello for the SNI host name and whether session resumption is offered. Every read
 * goes through Reader, whose failure flag sticks, so a truncated field makes later reads return
 * zero or empty and callers check ok() once after a run of reads.
 */
#include "tools/platform_sim/client_hello.h"

#include <cstdint>

namespace platform_sim {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloMessage = 1;
constexpr size_t kRecordHeader = 5;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint16_t kSessionTicketExtension = 35;
constexpr uint16_t kPreSharedKeyExtension = 41;

// Reads big-endian fields from a byte range; any read past its end marks the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool empty() const { return bytes_.empty(); }

  uint32_t number(size_t width) {
    if (!need(width)) return 0;
    uint32_t value = 0;
    // Big-endian: bytes 0x01 0x02 read with width 2 give 0x0102, which is 258.
    for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[i]);
    bytes_.remove_prefix(width);
    return value;
  }
  std::string_view take(size_t n) {
    if (!need(n)) return {};
    auto out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return out;
  }
  // A field preceded by its length in `width` bytes.
  std::string_view vector(size_t width) { return take(number(width)); }

 private:
  bool need(size_t n) {
    // Once failed, need keeps returning false, even for n of 0.
    if (bytes_.size() < n) ok_ = false;
    return ok_;
  }
  std::string_view bytes_;
  bool ok_ = true;
};

std::string ServerName(std::string_view extension) {
  // The extension holds a list with a 2-byte length; each item is a 1-byte type and a
  // 2-byte-length name, and type 0 is a host name.
  Reader list(Reader(extension).vector(2));
  while (list.ok() && !list.empty()) {
    const uint32_t type = list.number(1);
    std::string_view name = list.vector(2);
    if (list.ok() && type == 0) return std::string(name);
  }
  return "";
}

}  // namespace

std::optional<size_t> FirstRecordSize(std::string_view start) {
  if (start.size() < kRecordHeader || static_cast<uint8_t>(start[0]) != kHandshakeRecord) {
    return std::nullopt;
  }
  // Bytes 3 and 4 of the header are the record length, so a length of 512 gives a first record of
  // 517 bytes.
  Reader header(start.substr(3, 2));
  return kRecordHeader + header.number(2);
}

std::optional<ClientHello> ReadClientHello(std::string_view record) {
  Reader r(record);
  if (r.number(1) != kHandshakeRecord) return std::nullopt;
  r.take(2);  // record version
  Reader message(r.vector(2));
  if (message.number(1) != kClientHelloMessage) return std::nullopt;
  // The handshake message length is 3 bytes wide, unlike the 2-byte record length.
  Reader hello(message.vector(3));
  hello.take(2 + 32);  // version and random
  hello.vector(1);     // session id
  hello.vector(2);     // cipher suites
  hello.vector(1);     // compression methods
  Reader extensions(hello.vector(2));
  // One check covers every skipped field, because any failed read leaves hello failed.
  if (!hello.ok()) return std::nullopt;

  ClientHello out;
  while (extensions.ok() && !extensions.empty()) {
    const uint32_t type = extensions.number(2);
    std::string_view data = extensions.vector(2);
    if (!extensions.ok()) break;
    if (type == kServerNameExtension) out.serverName = ServerName(data);
    // A pre-shared key always counts as offering a session; a session ticket extension counts only
    // when it carries a ticket, since an empty one just asks for a new ticket.
    if (type == kPreSharedKeyExtension || (type == kSessionTicketExtension && !data.empty())) {
      out.offersSession = true;
    }
  }
  // A malformed extension list rejects the whole hello instead of returning what was parsed so
  // far.
  if (!extensions.ok()) return std::nullopt;
  return out;
}

}  // namespace platform_sim
