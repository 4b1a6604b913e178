/*
 * Turns cron's arguments into a Parsed in one pass from left to right. Each flag found is written
 * into the result, help and errors return at once, and running out of flags leaves the kind at
 * Run. Failed builds the error results with untouched default flags, so a caller must look at kind
 * before it reads flags. Usage builds its text from the two help constants.
 */
#include "cmd/cron/flags.hpp"

#include "core/text.hpp"

namespace qv::cmd::cron {
namespace {

constexpr std::string_view kListHelp = "tampilkan daftar job terjadwal lalu keluar";
constexpr std::string_view kOnceHelp = "jalankan satu job sekarang lalu keluar (mis. sweeper)";

Parsed Failed(std::string msg) {
  Parsed p;
  p.kind = Parsed::Kind::Error;
  p.error = std::move(msg);
  return p;
}

}  // namespace

std::string Usage() {
  std::string u = "Pemakaian cron:\n";
  u += "  -list\n    \t" + std::string(kListHelp) + "\n";
  u += "  -once string\n    \t" + std::string(kOnceHelp) + "\n";
  return u;
}

Parsed ParseFlags(const std::vector<std::string_view>& args) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first word that is no flag ends the flags
    std::size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failed("sintaks flag salah: " + std::string(a));
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so -once=a=b gives the name once and the value a=b.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Returns before later arguments are read: -h -list=x is help, -list=x -h an error.
    if (name == "h" || name == "help") {
      out.kind = Parsed::Kind::Help;
      return out;
    }
    if (name == "list") {
      if (!has_value) {
        out.flags.list = true;
        continue;
      }
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        out.flags.list = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        out.flags.list = false;
      } else {
        return Failed("nilai boolean tidak sah " + Quote(value) + " untuk -list");
      }
      continue;
    }
    if (name == "once") {
      if (!has_value) {
        if (i + 1 >= args.size()) return Failed("flag butuh nilai: -once");
        // Takes the next argument whatever it looks like and steps i past it: in -once -list the
        // value is -list and list stays false.
        value = args[++i];
      }
      out.flags.once = std::string(value);
      continue;
    }
    return Failed("flag tidak dikenal: -" + std::string(name));
  }
  return out;
}

}  // namespace qv::cmd::cron
