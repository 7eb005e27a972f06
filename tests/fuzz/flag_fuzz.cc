// Arbitrary bytes, split on NUL into a program name and its arguments, run through
// the flag parser and the usage text: neither may crash or hang, and a failed parse
// always explains itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/flag/flag_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> argv;
  while (true) {
    const size_t nul = input.find('\0');
    argv.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  std::string text, other;
  bool boolean = false, on = true;
  flag::FlagSet set(std::string(argv.front()));
  set.string_var(&text, "bind", ":8080", "Listening address\nsecond line");
  set.string_var(&other, "t", "", "Short text");
  set.bool_var(&boolean, "version", false, "Output version information and exit");
  set.bool_var(&on, "b", true, "Short boolean");
  auto r = set.parse(std::span(argv).subspan(1));
  if (!r && r.error().message.empty()) std::abort();
  if (r && set.args().size() > argv.size() - 1) std::abort();
  const std::string usage = set.usage();
  if (usage.rfind("Usage of ", 0) != 0) std::abort();
  return 0;
}
