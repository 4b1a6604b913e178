// The command line of cron: two flags in the usual single-dash form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::cmd::cron {

struct Flags {
  bool list = false;
  std::string once;
};

struct Parsed {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  Flags flags;
  std::string error;  // for Kind::Error
};

// Parses the arguments after the program name. "-name" and "--name" are
// the same; a value comes after "=" or as the next argument; parsing stops
// at the first argument that is not a flag and after "--". "-h" and
// "-help" ask for the usage.
Parsed ParseFlags(const std::vector<std::string_view>& args);

// The usage text: the two flags with their help texts.
std::string Usage();

}  // namespace qv::cmd::cron
