// The samples of a Prometheus text exposition, for the metrics' tests.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace testing_support {

// "name{labels}" as written -> the value's text; comments and blank lines
// left out.
inline std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace testing_support
