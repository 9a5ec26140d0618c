// SPDX-License-Identifier: MIT
// The bench programs' command line: "--key value" pairs after the command.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace oq::bench {

struct args {
  std::vector<std::string> v;
  std::string get(const std::string& key, const std::string& def = "") const {
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
      if (v[i] == key) return v[i + 1];
    return def;
  }
  long num(const std::string& key, long def) const {
    std::string s = get(key);
    return s.empty() ? def : std::strtol(s.c_str(), nullptr, 10);
  }
  double real(const std::string& key, double def) const {
    std::string s = get(key);
    return s.empty() ? def : std::strtod(s.c_str(), nullptr);
  }
};

}  // namespace oq::bench
