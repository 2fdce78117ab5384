// A stand-in for the interactive osquery shell, for tests and the demo: the same command line
// (the query, then flags), real SQL over a few host tables, rows as JSON on standard output,
// warnings and errors on standard error, exit status 1 for a bad query.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/osqueryi/query_runner.h"

namespace {

constexpr const char* kKnownFlags[] = {"--json", "--logger_min_status=1", "--disable_events=false",
                                       "--disable_audit=false"};

bool known(const std::string& flag) {
  for (const char* k : kKnownFlags) {
    if (flag == k) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string query;
  bool haveQuery = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (!known(arg))
        std::fprintf(stderr, "W0000 00:00:00.000000 flag %s is not known\n", argv[i]);
      continue;
    }
    if (!haveQuery) {
      query = arg;
      haveQuery = true;
    }
  }
  if (!haveQuery) {
    std::fprintf(stderr, "Error: no query given\n");
    return 1;
  }
  const char* root = std::getenv("OSQUERYI_STANDIN_ROOT");
  osqueryi::QueryOutput out = osqueryi::RunQuery(query, root ? root : "", [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
  });
  std::fwrite(out.err.data(), 1, out.err.size(), stderr);
  return out.exitCode;
}
