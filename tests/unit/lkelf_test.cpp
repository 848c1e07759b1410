// The ELF executable from whole links run in-process: the header's e_flags
// follow the architecture the device sets, the program bytes are the HEX
// file's, and a failed link leaves no ELF file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linker/context.h"
#include "linker/lkmain.h"
#include "scratch_dir.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;

class ElfOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path);
    // Text, data and EEPROM bytes; the data area's load image is idata.
    std::ofstream("p.o") << "XL\nH 4 areas 2 global symbols\nM p\n"
                            "A idata size 2 flags 0\nA text size 4 flags 0\nS start Def0000\n"
                            "A data size 2 flags 20\nS value Def0000\nA eeprom size 1 flags 0\n"
                            "T 00 00 34 12\nR 00 00 00 00\n"
                            "T 00 00 0C 94 00 00\nR 00 00 01 00 12 04 01 00\n"
                            "T 00 00 7E\nR 00 00 03 00\n";
  }
  void TearDown() override { fs::current_path(old_); }

  int link(std::vector<std::string> args, uint32_t elf_arch = 0) {
    args.insert(args.begin(), "skarn");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    LinkContext ctx(out, err);
    if (elf_arch) ctx.options.elf_arch = elf_arch;
    return skarn_main(ctx, static_cast<int>(argv.size()), argv.data());
  }

  static uint32_t u32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
  }
  static uint16_t u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
  }

  testing::ScratchDir dir_{"skarn-elf-"};
  fs::path old_;
};

TEST_F(ElfOutput, FlagsNameTheArchitectureTheDeviceSets) {
  for (uint32_t arch : {5u, 25u, 6u}) {
    ASSERT_EQ(link({"-R", "-felf", "-bdata=0x100", "-beeprom=0", "-o", "p", "p.o"}, arch), 0);
    const std::string elf = testing::read_whole_file("p.elf");
    ASSERT_GE(elf.size(), 52u);
    EXPECT_EQ(elf.substr(0, 4),
              "\x7f"
              "ELF");
    EXPECT_EQ(u16(elf, 18), 83);  // EM_AVR
    EXPECT_EQ(u32(elf, 36), arch);
  }
  EXPECT_FALSE(fs::exists("p.hex"));
  EXPECT_FALSE(fs::exists("p.cof"));
}

TEST_F(ElfOutput, SegmentsHoldTheProgramDataAndEeprom) {
  ASSERT_EQ(link({"-R", "-fihx_elf", "-bdata=0x100", "-beeprom=0", "-o", "p", "p.o"}), 0);
  const std::string elf = testing::read_whole_file("p.elf");
  ASSERT_EQ(u16(elf, 44), 3);  // text, data, eeprom: nothing in bss
  struct Segment {
    uint32_t vaddr, paddr;
    std::string bytes;
  };
  std::vector<Segment> segments;
  for (uint32_t k = 0; k < 3; ++k) {
    const size_t ph = u32(elf, 28) + 32 * k;
    segments.push_back(
        {u32(elf, ph + 8), u32(elf, ph + 12), elf.substr(u32(elf, ph + 4), u32(elf, ph + 16))});
  }
  // Program memory as the HEX file has it: idata, then text.
  EXPECT_EQ(segments[0].vaddr, 0u);
  EXPECT_EQ(segments[0].bytes, std::string("\x34\x12\x0C\x94\x80\x00", 6));
  EXPECT_EQ(testing::read_whole_file("p.hex"), ":0600000034120C94800094\n:00000001FF\n");
  // RAM data at 0x800000 + its address, loaded from idata.
  EXPECT_EQ(segments[1].vaddr, 0x800100u);
  EXPECT_EQ(segments[1].paddr, 0u);
  EXPECT_EQ(segments[1].bytes, "\x34\x12");
  EXPECT_EQ(segments[2].vaddr, 0x810000u);
  EXPECT_EQ(segments[2].bytes, "\x7e");
}

TEST_F(ElfOutput, FailedLinkWritesNone) {
  std::ofstream("bad.o") << "XL\nH 1 areas 1 global symbols\nM bad\nA text size 2 flags 0\n"
                            "S nowhere Ref0000\n";
  EXPECT_EQ(link({"-R", "-felf", "-o", "bad", "bad.o"}), 1);
  // Emptied like every other output of a failed link, so that no earlier
  // program stays under the name.
  ASSERT_TRUE(fs::exists("bad.elf"));
  EXPECT_EQ(fs::file_size("bad.elf"), 0u);
}

}  // namespace
}  // namespace skarn
