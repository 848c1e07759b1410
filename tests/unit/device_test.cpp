// The device table against avr-libc's own description of each device
// (<avr/io.h> and the compiler's multilib), and the device's base
// definitions, which give way to any base a link already has.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "linker/device.h"
#include "linker/lkmain.h"
#include "scratch_dir.h"

namespace skarn {
namespace {

std::string run(const std::string& command) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

// The values of C expressions for a device, as the compiler computes them
// into the ".byte" lines of its assembly output (four a value, low first).
std::vector<unsigned long> device_values(const std::string& mcu, const std::string& dir,
                                         const char* expressions) {
  const std::string src = dir + "/facts.c";
  std::FILE* f = std::fopen(src.c_str(), "w");
  if (!f) return {};
  std::fprintf(f, "#include <avr/io.h>\nconst unsigned long facts[] = {%s};\n", expressions);
  std::fclose(f);
  std::istringstream lines(run("avr-gcc -mmcu=" + mcu + " -S -o - " + src + " 2>/dev/null"));
  std::vector<unsigned long> values;
  unsigned n = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(".byte");
    if (at == std::string::npos) continue;
    const unsigned long byte = std::stol(line.substr(at + 5), nullptr, 0) & 0xFF;
    if (n % 4 == 0) values.push_back(0);
    values.back() |= byte << (8 * (n++ % 4));
  }
  return values;
}

TEST(Devices, TableMatchesAvrLibc) {
  if (run("command -v avr-gcc").empty()) GTEST_SKIP() << "avr-gcc is not installed";
  testing::ScratchDir dir("skarn-device");
  for (const Device& d : all_devices()) {
    SCOPED_TRACE(d.name);
    const std::vector<unsigned long> v = device_values(
        d.name, dir.path.string(), "RAMSTART, RAMEND, E2END + 1UL, FLASHEND + 1UL, _VECTORS_SIZE");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], d.ram_start);
    EXPECT_EQ(v[1], d.ram_end);
    EXPECT_EQ(v[2], d.eeprom_size);
    EXPECT_EQ(v[3], d.flash_size);
    EXPECT_EQ(v[4], d.vector_bytes);
    EXPECT_LE(d.program_limit, d.flash_size);
    const std::string macros =
        run(std::string("avr-gcc -mmcu=") + d.name + " -dM -E -x c /dev/null 2>/dev/null");
    EXPECT_EQ(macros.find("__AVR_HAVE_JMP_CALL__") != std::string::npos, d.jmp_call);
    EXPECT_EQ(run(std::string("avr-gcc -mmcu=") + d.name + " -print-multi-directory"),
              "avr" + std::to_string(d.elf_arch) + "\n");
  }
}

TEST(Devices, BasesGiveWayToThoseTheLinkHas) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  parse_command_line(ctx, std::vector<std::string>{"skarn", "-R", "-mmcu=atmega2560",
                                                   "-beeprom=0x10.0x1F", "a.o"});
  add_device_bases(ctx);
  std::vector<std::string> texts;
  for (const BaseDefinition& b : ctx.options.base_definitions) texts.push_back(b.text);
  // 128 KB ends the program memory a link may use on the ATmega2560.
  EXPECT_EQ(texts, (std::vector<std::string>{"eeprom=0x10.0x1F", "data=0x200.0x21ff",
                                             "func_lit:0xe4.0x20000"}));
}

}  // namespace
}  // namespace skarn
