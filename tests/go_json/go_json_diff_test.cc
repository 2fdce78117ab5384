// The project's JSON reader and writer against Go's encoding/json: both read the same generated
// documents (random nesting, escapes, invalid UTF-8, odd numbers, repeated and case-folded member
// names, and broken texts) and must agree on which they accept and, for those, on the compact and
// indented bytes. The Go side is reference.go, built by the fixture test before this one.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/go_json.h"
#include "testing/temp_dir.h"

namespace {

using common::json::Json;

// Documents the generator makes; seeded, so every run compares the same ones.
constexpr int kDocuments = 4000;
constexpr std::uint64_t kSeed = 20261216;

// Builds pseudo-random JSON texts from one mt19937_64 stream, so a given seed always yields the
// same sequence of documents; each helper appends to the output string and draws every choice
// through Pick.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string Next() {
    std::string doc;
    // The top-level value nests 1 to 5 levels deep; one document in ten is then mutated into a
    // likely broken text, and one in ten is wrapped in all four JSON whitespace characters, which
    // both readers must skip.
    Value(doc, Pick(5) + 1);
    switch (Pick(10)) {
      case 0:
        return Mutate(doc);
      case 1:
        return " \t\r\n" + doc + "\n ";
      default:
        return doc;
    }
  }

  // Nesting around the readers' limit of 10000.
  static std::string Nested(std::size_t depth, bool objects) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += objects ? "{\"a\":" : "[";
    doc += "1";
    for (std::size_t i = 0; i < depth; ++i) doc += objects ? "}" : "]";
    return doc;
  }

 private:
  // Uniform over 0..n-1 inclusive, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Value(std::string& out, int depth) {
    // At depth 0 only cases 0 to 3 are drawn, so recursion ends in a scalar; deeper, cases 4-5
    // give an object and 6 an array, and strings are twice as likely as numbers or literals at
    // every level.
    switch (depth <= 0 ? Pick(4) : Pick(7)) {
      case 0:
        String(out);
        return;
      case 1:
        Number(out);
        return;
      case 2:
        out += std::vector<const char*>{"true", "false", "null"}[Pick(3)];
        return;
      case 3:
        String(out);
        return;
      case 4:
      case 5:
        Object(out, depth - 1);
        return;
      default:
        Array(out, depth - 1);
    }
  }

  void Array(std::string& out, int depth) {
    out += Space() + "[";
    // Zero to four elements, so empty arrays are common; whitespace goes before the bracket and
    // after commas only.
    int n = Pick(5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += "," + Space();
      Value(out, depth);
    }
    out += "]";
  }

  void Object(std::string& out, int depth) {
    // Names include case variants of one another and an empty name, so both readers meet repeated
    // and case-differing keys within one object.
    static const char* const kNames[] = {"id", "ID", "Id", "name", "Name",    "a",
                                         "A",  "",   "é",  "É",    "k\u212a", "K"};
    out += "{";
    // Zero to five members; a third of the names come from String, which may be invalid, and the
    // rest come from kNames unescaped.
    int n = Pick(6);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      if (Pick(3) == 0) {
        String(out);
      } else {
        out += "\"" + std::string(kNames[Pick(std::size(kNames))]) + "\"";
      }
      out += Space() + ":" + Space();
      Value(out, depth);
    }
    out += "}";
  }

  void String(std::string& out) {
    static const char* const kPieces[] = {"plain",
                                          " ",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b",
                                          "\\f",
                                          "\\n",
                                          "\\r",
                                          "\\t",
                                          "\\u0000",
                                          "\\u001f",
                                          "\\u007f",
                                          "\\u00e9",
                                          "\\u2028",
                                          "\\u2029",
                                          "\\ud83d\\ude00",
                                          "\\ud800",
                                          "\\udc00",
                                          "\\ud800\\u0041",
                                          "\\ud800\\ud800\\udc00",
                                          "\\uDBFF\\uDFFF",
                                          "<",
                                          ">",
                                          "&",
                                          "\xc3\xa9",
                                          "\xe2\x80\xa8",
                                          "\xf0\x9f\x98\x80",
                                          "\xff",
                                          "\xc3",
                                          "\xe2\x80",
                                          "\xed\xa0\x80",
                                          "\xf4\x90\x80\x80",
                                          "\xc0\xaf",
                                          "\x7f",
                                          "\\u",
                                          "\t",
                                          "\x01"};
    out += "\"";
    // Zero to four pieces, so the empty string is drawn a fifth of the time; pieces join as drawn,
    // with no check that the result is valid.
    int n = Pick(5);
    for (int i = 0; i < n; ++i) out += kPieces[Pick(std::size(kPieces))];
    out += "\"";
  }

  void Number(std::string& out) {
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "0.0",
                                           "-0.0",
                                           "1",
                                           "-1",
                                           "1.5",
                                           "1e2",
                                           "1E+2",
                                           "1e-2",
                                           "0.1",
                                           "1e21",
                                           "1e20",
                                           "123456789e12",
                                           "1e-6",
                                           "1e-7",
                                           "5e-324",
                                           "2e-324",
                                           "1.7976931348623157e308",
                                           "1e309",
                                           "-1e400",
                                           "9007199254740993",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "123456789012345678901234567890",
                                           "3.141592653589793238462643",
                                           "100000000000000000000000",
                                           "0.000001234",
                                           "01",
                                           "1.",
                                           ".5",
                                           "-",
                                           "+1",
                                           "1e",
                                           "0x10",
                                           "NaN",
                                           "Infinity"};
    // Three equally likely sources: a random int64 over the full range, a random double scaled by
    // 10^-20 to 10^19 and printed with 1 to 20 significant digits (the stream may choose exponent
    // form, such as 1.5e+30), or one of the fixed texts, some of them malformed.
    if (Pick(3) == 0) {
      out += std::to_string(std::uniform_int_distribution<std::int64_t>()(rng_));
    } else if (Pick(2) == 0) {
      std::ostringstream text;
      text.precision(Pick(20) + 1);
      text << std::uniform_real_distribution<double>(-1e25, 1e25)(rng_) *
                  std::pow(10.0, Pick(40) - 20);
      out += text.str();
    } else {
      out += kNumbers[Pick(std::size(kNumbers))];
    }
  }

  std::string Space() {
    // Half the entries are empty, so whitespace is added only half the time.
    static const char* const kSpaces[] = {"", "", "", " ", "\n\t", "\r"};
    return kSpaces[Pick(std::size(kSpaces))];
  }

  std::string Mutate(std::string doc) {
    static const char* const kInserts[] = {"\xef\xbb\xbf", "\0",      ",",     "]",    "}", "\"",
                                           "\\",           "garbage", "/*c*/", "\x80", " 1"};
    // at ranges over 0..size with the end included, so cuts and inserts can land after the last
    // byte.
    auto at = doc.empty() ? 0 : static_cast<std::size_t>(Pick(static_cast<int>(doc.size()) + 1));
    switch (Pick(4)) {
      case 0:
        // Truncation; at 0 this leaves an empty document.
        return doc.substr(0, at);
      case 1:
        // Erasing at the end would remove nothing, so that case erases the first byte instead.
        return doc.erase(at == doc.size() ? 0 : at, 1);
      case 2:
        // Prepends the first byte of a random insert, or nothing: the length argument of 1 or 0
        // takes a prefix of the C string.
        return std::string(kInserts[Pick(std::size(kInserts))], Pick(2) == 0 ? 1 : 0) + doc;
      default: {
        const char* insert = kInserts[Pick(std::size(kInserts))];
        // strlen of the NUL entry is 0; raising the length to 1 still inserts that single NUL
        // byte.
        return doc.insert(at, insert, std::max<std::size_t>(1, std::strlen(insert)));
      }
    }
  }

  std::mt19937_64 rng_;
};

// Fixed edge cases come first and the kDocuments generated ones follow, so the document indices in
// failure messages stay stable between runs.
std::vector<std::string> Documents() {
  std::vector<std::string> docs = {"",
                                   " ",
                                   "\xef\xbb\xbf{}",
                                   "{}\0",
                                   "{} {}",
                                   "[1,]",
                                   "{\"a\":1,}",
                                   "nul",
                                   "\"\\x\"",
                                   "{\"a\" 1}",
                                   "\"\xff\"",
                                   "\"\\ud800\"",
                                   "1e400",
                                   "[1e400]",
                                   "-0",
                                   "18446744073709551616",
                                   DocumentGenerator::Nested(10000, false),
                                   DocumentGenerator::Nested(10001, false),
                                   DocumentGenerator::Nested(10000, true),
                                   DocumentGenerator::Nested(10001, true)};
  // The list's literal is read as a C string and stops at its NUL, so that entry holds only "{}";
  // this rebuilds it with the NUL as its third byte.
  docs[3] = std::string("{}\0", 3);
  DocumentGenerator generator(kSeed);
  for (int i = 0; i < kDocuments; ++i) docs.push_back(generator.Next());
  return docs;
}

// One reader's verdict; a refused document leaves both texts empty, so two refusals compare equal
// whatever their reasons.
struct Outcome {
  bool accepted = false;
  std::string compact;
  std::string indented;
  bool operator==(const Outcome&) const = default;
};

// A parse failure maps to the default, refused Outcome. Both forms are written from the key-sorted
// copy, and MarshalIndent uses no prefix and one tab per level.
Outcome Ours(const std::string& doc) {
  auto parsed = common::json::Parse(doc);
  if (!parsed) return {};
  const Json sorted = common::json::SortKeys(*parsed);
  return {true, common::json::Marshal(sorted), common::json::MarshalIndent(sorted, "", "\t")};
}

// Reads one length-prefixed field: a decimal byte count on its own line, then exactly that many
// raw bytes with no terminator, so fields may hold newlines or NULs; "2\n{}" gives "{}". stoul
// throws if the line is not a number.
std::string ReadField(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::string bytes(std::stoul(line), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<Outcome> Theirs(const std::vector<std::string>& docs, const std::string& folder) {
  const std::string input = folder + "/documents";
  const std::string output = folder + "/answers";
  {
    std::ofstream out(input, std::ios::binary);
    // Same framing that ReadField reads back: count, newline, raw bytes, with nothing between one
    // document and the next count.
    for (const auto& doc : docs) out << doc.size() << "\n" << doc;
  }
  // GO_JSON_REFERENCE names the reference program; the shell redirects its stdout into the answers
  // file.
  const std::string command = std::string(GO_JSON_REFERENCE) + " " + input + " > " + output;
  int status = std::system(command.c_str());
  // The check is non-fatal, so whatever answers were written are still read; a short file then
  // trips the size assertion in the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::ifstream in(output, std::ios::binary);
  std::vector<Outcome> answers;
  std::string verdict;
  // Each answer starts with a verdict line; "ok" is followed by the compact and indented fields,
  // and any other verdict means refused and carries no fields.
  while (std::getline(in, verdict)) {
    Outcome o;
    o.accepted = verdict == "ok";
    if (o.accepted) {
      o.compact = ReadField(in);
      o.indented = ReadField(in);
    }
    answers.push_back(std::move(o));
  }
  return answers;
}

// Printable ASCII passes through and every other byte becomes \xNN, so a newline shows as \x0a.
// Only the first 300 bytes are kept, with "..." when more were cut, which keeps the 10001-deep
// documents readable.
std::string Shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return bytes.size() > 300 ? out + "..." : out;
}

TEST(GoJsonDiff, AcceptsWhatGoAcceptsAndWritesTheSameBytes) {
  testing_support::TempDir dir;
  const auto docs = Documents();
  const auto theirs = Theirs(docs, dir.path().string());
  ASSERT_EQ(theirs.size(), docs.size());
  int differences = 0;
  // Stops after 20 differing documents to keep the log short; each one reported fails the test
  // through ADD_FAILURE.
  for (std::size_t i = 0; i < docs.size() && differences < 20; ++i) {
    const Outcome ours = Ours(docs[i]);
    // Equality covers the verdict and both texts, so a mismatch in indentation alone is a failure;
    // the message flags that case when the compact forms agree.
    if (ours == theirs[i]) continue;
    ++differences;
    ADD_FAILURE() << "document " << i << ": " << Shown(docs[i]) << "\n  go:   "
                  << (theirs[i].accepted ? "accepts " + Shown(theirs[i].compact) : "refuses")
                  << "\n  ours: " << (ours.accepted ? "accepts " + Shown(ours.compact) : "refuses")
                  << (ours.accepted && theirs[i].accepted && ours.compact == theirs[i].compact
                          ? "\n  (indented forms differ)"
                          : "");
  }
}

}  // namespace
