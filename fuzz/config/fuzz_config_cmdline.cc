// Command lines and option texts: NUL-separated arguments parsed against options of every kind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/flagset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  using namespace qs::config;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::chrono::nanoseconds dur{0};
  StringSlice list;
  StringChoose choice({{"a", 0}, {"b", 1}}, "a");
  FlagSet fs("fuzz");
  fs.SetOutput(devnull);
  fs.Var(std::make_unique<BoolValue>(&b), "b", "bool");
  fs.Var(std::make_unique<IntValue>(&i), "i", "int");
  fs.Var(std::make_unique<UintValue>(&u), "u", "uint");
  fs.Var(std::make_unique<DoubleValue>(&d), "d", "double");
  fs.Var(std::make_unique<StringValue>(&s), "s", "text");
  fs.Var(std::make_unique<DurationValue>(&dur), "t", "duration");
  fs.Var(&list, "l", "list");
  fs.Var(&choice, "c", "choice");
  (void)fs.Parse(args);
  // Every value's text must read back as the same value.
  for (const auto& [name, flag] : fs.Flags()) {
    std::string text = flag.value->String();
    if (name != "l" || !text.empty()) {
      if (!flag.value->Set(text) || flag.value->String() != text) __builtin_trap();
    }
  }
  return 0;
}
