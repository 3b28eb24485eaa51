// Path texts: "/" is the only separator; "." and ".." are resolved by text.
#include "client/vireo.h"

namespace vireo {

// Appends to names without clearing it first. Leading, trailing and repeated slashes yield no
// empty names, so "//a/b/" adds just "a" and "b".
void splitPath(const std::string& path, std::vector<std::string>& names) {
  size_t position = 0;
  while (true) {
    const size_t start = path.find_first_not_of('/', position);
    if (start == std::string::npos) return;
    const size_t end = path.find('/', start);
    if (end == std::string::npos) {
      names.push_back(path.substr(start));
      return;
    }
    names.push_back(path.substr(start, end - start));
    position = end;
  }
}

void normaliseNames(std::vector<std::string>& names) {
  std::vector<std::string> normal;
  normal.reserve(names.size());
  for (std::string& name : names) {
    if (name == "..") {
      // With no name left to drop, ".." simply vanishes, even in a relative path: "../a" becomes
      // "a".
      if (!normal.empty()) normal.pop_back();
    } else if (!name.empty() && name != ".") {
      normal.push_back(std::move(name));
    }
  }
  names.swap(normal);
}

void joinNames(const std::vector<std::string>& names, std::string& into) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) into += '/';
    into += names[i];
  }
}

void normalisePath(std::string& path) {
  if (path.empty()) return;
  std::vector<std::string> names;
  splitPath(path, names);
  normaliseNames(names);
  // Splitting loses the leading slash, so it is put back here: "/a/./b/../c/" becomes "/a/c",
  // while the relative "a/.." becomes the empty string.
  std::string normal = path[0] == '/' ? "/" : "";
  joinNames(names, normal);
  path.swap(normal);
}

// Takes the name as written, without resolving dots: "/a/.." gives "..", and "/" gives an empty
// string.
std::string lastName(const std::string& path) {
  std::vector<std::string> names;
  splitPath(path, names);
  return names.empty() ? std::string() : names.back();
}

}  // namespace vireo
