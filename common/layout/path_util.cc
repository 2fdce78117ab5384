/*
 * Cleans slash-separated paths by their text alone, without touching the file system; JoinPath and
 * DropLastElements both build a string and pass it through CleanPath.
 */
#include "common/layout/path_util.h"

#include <vector>

namespace common::layout {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound is inclusive so the element after the last slash is read; a trailing slash yields an
  // empty element, which is skipped below.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Relative "a/../../b" keeps the second ".." and gives "../b"; rooted "/.." drops it and
      // gives "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back('/');
    result.append(out[k]);
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DropLastElements(std::string_view path, int n) {
  std::string p = CleanPath(path);
  for (int k = 0; k < n; ++k) p = JoinPath({p, ".."});
  return p;
}

}  // namespace common::layout
