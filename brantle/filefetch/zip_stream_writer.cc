/*
 * Lays out a zip archive in a single forward pass over an output buffer. BeginEntry sends the
 * local header and, when encrypting, the AES salt and verifier. Write feeds data through the CRC
 * and raw Deflate, and deflateInto encrypts what Deflate makes in place in the buffer. EndEntry
 * closes the stream, appends the authentication code and data descriptor, and adds the entry's
 * record to central_. Finish then sends central_ and the end records. Every byte passes through
 * put or deflateInto into out_, which flush hands to the sink; written_ counts them all and so
 * gives each record's offset.
 */
#include "brantle/filefetch/zip_stream_writer.h"

#include <algorithm>
#include <ctime>

#include "common/text/utf8.h"

namespace brantle::filefetch {
namespace {

using common::Error;
using common::Status;

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodWinZipAes = 99;
// Made on Unix (3), by a writer of format 6.3.
constexpr uint16_t kVersionMadeBy = (3 << 8) | 63;
// A regular file, rw-r--r--, in the Unix half of the external attributes.
constexpr uint32_t kExternalAttributes = 0100644u << 16;

// 0xffffffff in a 32-bit field and 0xffff in a 16-bit one tell readers the real value is in the
// zip64 field or record.
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
// Entries that may reach this size take the zip64 form from their local header on: Deflate and
// the encryption add a little to the data, and the header cannot be rewritten once sent.
constexpr uint64_t kZip64EntryThreshold = 0xf0000000;

constexpr int kDeflateLevel = 6;
constexpr std::size_t kOutputSize = 256 * 1024;
// deflateInto flushes the buffer rather than call Deflate with less free room than this.
constexpr std::size_t kMinDeflateRoom = 64 * 1024;

// Numbers are written little-endian, low byte first: put16 of 0x1234 appends 0x34 then 0x12.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v & kMax32));
  put32(s, static_cast<uint32_t>(v >> 32));
}
// wide forces the marker even for a small value, because the zip64 field then carries it. For
// example, clamp32(5, false) is 5, while clamp32(5, true) and clamp32(1ULL << 32, false) are both
// 0xffffffff.
uint32_t clamp32(uint64_t v, bool wide) {
  return wide || v >= kMax32 ? kMax32 : static_cast<uint32_t>(v);
}

bool isMarkedUtf8(std::string_view name) {
  bool ascii = true;
  while (!name.empty()) {
    const auto [rune, size] = common::text::DecodeRune(name);
    // A byte that does not start valid UTF-8 leaves the whole name unmarked, so a Latin-1 é byte
    // is stored raw.
    if (rune == common::text::kRuneError && size == 1) return false;
    ascii &= rune < 0x80;
    name.remove_prefix(size);
  }
  // A name of only ASCII is left unmarked too; only valid UTF-8 with some multi-byte character,
  // such as a UTF-8 é, is marked.
  return !ascii;
}

// The local time now as MS-DOS time and date (1980 at the earliest).
void dosNow(uint16_t& time, uint16_t& date) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // DOS dates cannot go before 1980; an earlier clock gives midnight on the first day of 1980.
  if (t.tm_year < 80) {
    t = std::tm{};
    t.tm_mday = 1;
    t.tm_year = 80;
  }
  // Seconds are halved into 5 bits, so the time has 2-second steps: 13:45:31 gives
  // (13<<11)|(45<<5)|15 = 28079.
  time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  // tm_mon counts from 0 and DOS months from 1; the year counts from 1980 in the top 7 bits.
  date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

}  // namespace

ZipStreamWriter::ZipStreamWriter(Sink sink, Options options)
    : sink_(std::move(sink)), options_(std::move(options)), out_(kOutputSize) {}

ZipStreamWriter::~ZipStreamWriter() {
  // Only a stream that deflateInit2 started is ended.
  if (zsReady_) deflateEnd(&zs_);
}

uint16_t ZipStreamWriter::versionNeeded(bool zip64) const {
  // 51 for WinZip AES, 45 for zip64, 20 for plain Deflate; AES takes precedence even over zip64.
  if (!options_.password.empty()) return 51;
  return zip64 ? 45 : 20;
}

// WinZip's AES field: AE-2, key strength 3 (256 bits), the data Deflate-compressed.
std::string ZipStreamWriter::aesExtra() const {
  std::string e;
  // Empty without a password, so callers append it unconditionally.
  if (options_.password.empty()) return e;
  put16(e, 0x9901);
  // 7 is the bytes after the size field: vendor version 2, vendor id 2, strength 1, method 2.
  put16(e, 7);
  put16(e, 2);
  e += "AE";
  e.push_back(3);
  put16(e, kMethodDeflate);
  return e;
}

Status ZipStreamWriter::BeginEntry(std::string_view name, uint64_t maxSize) {
  if (inEntry_) return Error("zip: an entry is still open");
  // The name's length must fit the header's 16-bit field.
  if (name.size() > kMax16) return Error("zip: the name is too long");
  if (!zsReady_) {
    // Negative window bits give raw Deflate with no zlib header or trailer. The stream is set up
    // on the first entry and reset for each later one.
    if (deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("zip: cannot start Deflate");
    }
    zsReady_ = true;
  } else {
    deflateReset(&zs_);
  }
  entry_ = Entry{};
  entry_.name = name;
  // The local header starts after all bytes made so far; the central record stores this offset.
  entry_.offset = written_;
  // The form is fixed now from the announced maximum, because the local header goes out before the
  // data and is never rewritten.
  entry_.zip64 = options_.forceZip64 || maxSize >= kZip64EntryThreshold;
  const bool encrypted = !options_.password.empty();
  // The data-descriptor flag tells readers that the CRC and sizes follow the data.
  entry_.flags =
      kFlagDataDescriptor | (encrypted ? kFlagEncrypted : 0) | (isMarkedUtf8(name) ? kFlagUtf8 : 0);
  dosNow(entry_.time, entry_.date);

  std::string extra;
  if (entry_.zip64) {
    // The sizes follow in the data descriptor; here both are zero.
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, 0);
    put64(extra, 0);
  }
  extra += aesExtra();
  std::string h;
  put32(h, kLocalHeaderSignature);
  put16(h, versionNeeded(entry_.zip64));
  put16(h, entry_.flags);
  put16(h, encrypted ? kMethodWinZipAes : kMethodDeflate);
  put16(h, entry_.time);
  put16(h, entry_.date);
  // The CRC is zero here. Both sizes are zero for a plain entry; for zip64 they are the 0xffffffff
  // markers, and the zip64 field holds zeros.
  put32(h, 0);
  put32(h, entry_.zip64 ? kMax32 : 0);
  put32(h, entry_.zip64 ? kMax32 : 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  h += name;
  h += extra;
  if (Status st = put(h); !st) return st;
  if (encrypted) {
    auto aes = WinZipAesEncryptor::Create(options_.password);
    if (!aes) return aes.error();
    aes_ = std::move(*aes);
    if (Status st = put(aes_->Header()); !st) return st;
    // The salt and verifier count toward the entry's compressed size, as the authentication code
    // does in EndEntry.
    entry_.compressedSize = aes_->Header().size();
  }
  // inEntry_ is set only after every step above succeeded, so a failed BeginEntry leaves no entry
  // open even if its header bytes were already sent.
  inEntry_ = true;
  return Status::Ok();
}

Status ZipStreamWriter::Write(const char* data, std::size_t size) {
  if (!inEntry_) return Error("zip: no entry is open");
  // Stored for encrypted entries too (AE-2 notwithstanding): libzip checks the CRC of every
  // entry of 20 bytes or more, and its own writer stores it.
  entry_.crc =
      static_cast<uint32_t>(crc32_z(entry_.crc, reinterpret_cast<const Bytef*>(data), size));
  entry_.size += size;
  // Deflate reads straight from the caller's bytes. deflateInto returns only once it has consumed
  // them all, so nothing refers to them after this call.
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs_.avail_in = static_cast<uInt>(size);
  return deflateInto(Z_NO_FLUSH);
}

// Runs Deflate over the pending input straight into the output buffer, encrypting what it makes.
Status ZipStreamWriter::deflateInto(int mode) {
  for (;;) {
    if (out_.size() - outUsed_ < kMinDeflateRoom) {
      if (Status st = flush(); !st) return st;
    }
    unsigned char* start = out_.data() + outUsed_;
    const std::size_t room = out_.size() - outUsed_;
    zs_.next_out = start;
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs_, mode);
    // Z_BUF_ERROR only means no progress was possible; the loop's exit test decides what follows.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Error("zip: Deflate failed");
    const std::size_t made = room - zs_.avail_out;
    // Only the bytes this call made are encrypted, in place, before any flush can pass them to the
    // sink.
    if (aes_) aes_->Encrypt(start, made);
    outUsed_ += made;
    written_ += made;
    entry_.compressedSize += made;
    // With Z_FINISH the loop runs until the stream ends. Otherwise it stops once all input is
    // taken and some output room is left over, since a full output buffer can mean Deflate still
    // holds bytes.
    if (mode == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) {
      return Status::Ok();
    }
  }
}

Status ZipStreamWriter::EndEntry() {
  if (!inEntry_) return Error("zip: no entry is open");
  // Cleared first, so that a failure below still leaves no entry open.
  inEntry_ = false;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (Status st = deflateInto(Z_FINISH); !st) return st;
  if (aes_) {
    auto code = aes_->Finish();
    // The encryptor is released before its result is checked, so it never outlives its entry.
    aes_.reset();
    if (!code) return code.error();
    if (Status st =
            put(std::string_view(reinterpret_cast<const char*>(code->data()), code->size()));
        !st) {
      return st;
    }
    entry_.compressedSize += code->size();
  }
  // Sizes beyond 32 bits need the zip64 form chosen at BeginEntry; a maxSize that was too small
  // cannot be corrected at this point.
  if (!entry_.zip64 && (entry_.size >= kMax32 || entry_.compressedSize >= kMax32)) {
    return Error("zip: an entry outgrew its header");
  }
  std::string d;
  put32(d, kDataDescriptorSignature);
  put32(d, entry_.crc);
  if (entry_.zip64) {
    // A zip64 descriptor carries 8-byte sizes, compressed before uncompressed.
    put64(d, entry_.compressedSize);
    put64(d, entry_.size);
  } else {
    put32(d, static_cast<uint32_t>(entry_.compressedSize));
    put32(d, static_cast<uint32_t>(entry_.size));
  }
  if (Status st = put(d); !st) return st;
  addCentralRecord();
  ++entries_;
  return Status::Ok();
}

void ZipStreamWriter::addCentralRecord() {
  // The offset's width is decided here, apart from the entry's form: a small entry starting past 4
  // GiB still needs a zip64 field.
  const bool wideOffset = options_.forceZip64 || entry_.offset >= kMax32;
  std::string zip64;
  // The zip64 field holds only the values whose header fields carry the marker, in the order size,
  // compressed size, offset. For example, a non-zip64 entry at offset 5 GiB gets an 8-byte field
  // with the offset alone.
  if (entry_.zip64) {
    put64(zip64, entry_.size);
    put64(zip64, entry_.compressedSize);
  }
  if (wideOffset) put64(zip64, entry_.offset);
  std::string extra;
  if (!zip64.empty()) {
    put16(extra, 0x0001);
    put16(extra, static_cast<uint16_t>(zip64.size()));
    extra += zip64;
  }
  extra += aesExtra();
  std::string& c = central_;
  put32(c, kCentralHeaderSignature);
  put16(c, kVersionMadeBy);
  put16(c, versionNeeded(entry_.zip64 || wideOffset));
  put16(c, entry_.flags);
  put16(c, options_.password.empty() ? kMethodDeflate : kMethodWinZipAes);
  put16(c, entry_.time);
  put16(c, entry_.date);
  put32(c, entry_.crc);
  // A non-zip64 entry's sizes are below 0xffffffff here, since EndEntry refused anything larger.
  put32(c, clamp32(entry_.compressedSize, entry_.zip64));
  put32(c, clamp32(entry_.size, entry_.zip64));
  put16(c, static_cast<uint16_t>(entry_.name.size()));
  put16(c, static_cast<uint16_t>(extra.size()));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, kExternalAttributes);
  put32(c, clamp32(entry_.offset, wideOffset));
  c += entry_.name;
  c += extra;
}

Status ZipStreamWriter::Finish() {
  if (inEntry_) return Error("zip: an entry is still open");
  // The directory starts right after every byte made so far.
  const uint64_t centralOffset = written_;
  const uint64_t centralSize = central_.size();
  if (Status st = put(central_); !st) return st;
  // Swapping with an empty string releases the directory's memory.
  std::string().swap(central_);
  const bool zip64 =
      options_.forceZip64 || entries_ >= kMax16 || centralOffset >= kMax32 || centralSize >= kMax32;
  std::string e;
  if (zip64) {
    // The zip64 end record starts right after the directory, and the locator that follows points
    // back to it.
    const uint64_t zip64EndOffset = written_;
    put32(e, kZip64EndSignature);
    put64(e, 44);  // the record's size after this field
    put16(e, kVersionMadeBy);
    put16(e, 45);
    put32(e, 0);
    put32(e, 0);
    put64(e, entries_);
    put64(e, entries_);
    put64(e, centralSize);
    put64(e, centralOffset);
    put32(e, kZip64LocatorSignature);
    // The zip64 end record is on disk 0, out of 1 disk in all.
    put32(e, 0);
    put64(e, zip64EndOffset);
    put32(e, 1);
  }
  // With zip64, both counts in the classic end record are the 0xffff marker, and the real counts
  // are in the zip64 record.
  const uint16_t count = zip64 ? kMax16 : static_cast<uint16_t>(entries_);
  put32(e, kEndSignature);
  put16(e, 0);
  put16(e, 0);
  put16(e, count);
  put16(e, count);
  put32(e, clamp32(centralSize, zip64));
  put32(e, clamp32(centralOffset, zip64));
  put16(e, 0);  // comment
  if (Status st = put(e); !st) return st;
  // Hands the last partial buffer to the sink.
  return flush();
}

Status ZipStreamWriter::put(std::string_view bytes) {
  while (!bytes.empty()) {
    // Flushes only when the buffer is full, so small records gather into runs of up to 256 KiB.
    if (outUsed_ == out_.size()) {
      if (Status st = flush(); !st) return st;
    }
    const std::size_t n = std::min(bytes.size(), out_.size() - outUsed_);
    std::copy_n(bytes.data(), n, out_.data() + outUsed_);
    outUsed_ += n;
    written_ += n;
    bytes.remove_prefix(n);
  }
  return Status::Ok();
}

Status ZipStreamWriter::flush() {
  if (outUsed_ == 0) return Status::Ok();
  Status st = sink_(std::string_view(reinterpret_cast<const char*>(out_.data()), outUsed_));
  // The buffer is emptied even when the sink fails, and that failure is returned.
  outUsed_ = 0;
  return st;
}

}  // namespace brantle::filefetch
