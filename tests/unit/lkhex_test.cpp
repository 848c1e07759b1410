/*
 * Checks the Intel HEX output for program memory and for EEPROM, record by record. Program bytes
 * go either straight to the run writer or through a memory image whose marks say which bytes were
 * written, and the result is read back from a temporary file. The checks compare whole records
 * where the checksum matters and otherwise the record heads, together with a general test of
 * length and checksum.
 */
#include "linker/lkhex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "place_fixture.h"
#include "util/strutil.h"

namespace skarn {
namespace {

using testing::PlaceFixture;
using testing::read_back;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every Intel HEX line sums to 0 modulo 256 over its bytes, checksum included.
void expect_valid_records(const std::string& text) {
  for (const std::string& line : lines_of(text)) {
    ASSERT_EQ(line[0], ':') << line;
    // A colon and then two digits for each byte make an odd length; it is checked first because
    // the loop below reads in pairs.
    ASSERT_EQ(line.size() % 2, 1u) << line;
    unsigned sum = 0;
    // Starts behind the colon. The end record ":00000001FF" sums to 1 + 255 = 256, which is 0
    // modulo 256.
    for (size_t i = 1; i < line.size(); i += 2) sum += std::stoul(line.substr(i, 2), nullptr, 16);
    EXPECT_EQ(sum & 0xFF, 0u) << line;
    // Eleven characters are fixed: the colon, two for the count, four for the address, two for the
    // type and two for the checksum. A record with two data bytes is thus 15 long.
    EXPECT_EQ(std::stoul(line.substr(1, 2), nullptr, 16) * 2 + 11, line.size()) << line;
  }
}

// The first nine characters of each line: count, address and type.
std::vector<std::string> heads(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text)) out.push_back(line.substr(0, 9));
  return out;
}

struct HexFixture : PlaceFixture {
  // Owned by the fixture and closed by its destructor; each fixture has its own file, so a test
  // that needs a second clean output makes a second fixture.
  std::FILE* file = std::tmpfile();
  ~HexFixture() { std::fclose(file); }
  std::string run(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    // Bytes count up from 0 and wrap at 256, so a lost or repeated byte shows in the data.
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
    hex_write_run(ctx, address, bytes.data(), length, file);
    return read_back(file);
  }
  // The program file of an image with `marked` bytes written.
  std::string image(const std::vector<std::pair<uint32_t, uint8_t>>& marked) {
    // Fill pattern and flash_end are read here, so a test must set them before it calls image().
    image_create(ctx, ctx.options.fill_pattern, image_size_for(ctx.layout.flash_end, false));
    for (auto [a, b] : marked) {
      ctx.image->bytes[a] = b;
      // The mark, not the value, puts a byte into the file, so a written 0x00 is output too.
      ctx.image->marks[a] = 1;
    }
    ctx.hex_stream.reset(std::tmpfile());
    hex_write_image(ctx);
    return read_back(ctx.hex_stream.get());
  }
};

TEST(Hex, WrittenBytesOnly) {
  HexFixture f;
  EXPECT_EQ(f.image({{0, 0x0C}, {1, 0x94}, {2, 0x34}, {3, 0x00}}),
            ":040000000C94340028\n:00000001FF\n");
}

TEST(Hex, EachMarkedRunIsOneRunOfRecords) {
  HexFixture f;
  std::string hex = f.image({{0x10, 1}, {0x11, 2}, {0x20, 3}, {0xFFFE, 4}, {0xFFFF, 5}});
  // flash_end (0xFFFF) is the end of program memory: the byte there stays out.
  EXPECT_EQ(hex, ":020010000102EB\n:0100200003DC\n:01FFFE0004FE\n:00000001FF\n");
}

TEST(Hex, FillAllCoversProgramMemory) {
  HexFixture f;
  f.ctx.options.fill_all = true;
  f.ctx.options.fill_pattern = 0;
  f.ctx.layout.flash_end = 0x2000;
  std::string hex = f.image({{0x5, 0xAA}});
  expect_valid_records(hex);
  std::vector<std::string> h = heads(hex);
  // 0x2000 is 8192 = 409 * 20 + 12: 409 full records, one of 12 bytes at 8180 = 0x1FF4, and the
  // end record.
  ASSERT_EQ(h.size(), 411u);
  for (size_t i = 0; i < 409; ++i) EXPECT_EQ(h[i], strprintf(":14%04zX00", i * 20));
  EXPECT_EQ(h[409], ":0C1FF400");
  EXPECT_EQ(h[410], ":00000001");
  // Only byte 5 differs from the fill. The checksum is 0x100 - (0x14 + 0xAA) = 0x42.
  EXPECT_EQ(lines_of(hex)[0],
            ":14000000" + std::string(10, '0') + "AA" + std::string(28, '0') + "42");
}

struct RunCase {
  const char* name;
  uint32_t address;
  uint32_t length;
  std::vector<std::string> heads;
};

// A record holds at most 20 bytes and does not cross a 64K boundary. 16 bytes at FFF8 become 8 up
// to FFFF, a segment record, and 8 at offset 0. A run that ends exactly on the boundary gets no
// segment record, since no data follows.
const RunCase kRuns[] = {
    {"TwentyBytesARecord", 0x100, 45, {":14010000", ":14011400", ":05012800"}},
    {"CrossesIntoTheSecondSegment", 0xFFF8, 16, {":08FFF800", ":02000002", ":08000000"}},
    {"StartsAboveTheFirstSegment", 0x10010, 16, {":02000002", ":10001000"}},
    {"EndsOnTheSegmentBoundary", 0xFFEC, 20, {":14FFEC00"}},
    {"ContinuesAfterTheBoundary", 0xFFEC, 40, {":14FFEC00", ":02000002", ":14000000"}},
    {"ThirdSegment", 0x2FFFE, 4, {":02000002", ":02FFFE00", ":02000002", ":02000000"}},
    {"Empty", 0x100, 0, {}},
};

class HexRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(HexRun, Records) {
  const RunCase& c = GetParam();
  HexFixture f;
  std::string hex = f.run(c.address, c.length);
  expect_valid_records(hex);
  EXPECT_EQ(heads(hex), c.heads);
  EXPECT_EQ(f.err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Hex, HexRun, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hex, SegmentRecordsInFull) {
  HexFixture f;
  // The segment value is the address divided by 16, so 0x1000 stands for 0x10000. The record data
  // goes on at 08, with no byte lost at the cut.
  EXPECT_EQ(f.run(0xFFF8, 16),
            ":08FFF8000001020304050607E5\n"
            ":020000021000EC\n"
            ":0800000008090A0B0C0D0E0F9C\n");
  HexFixture g;
  // Sixteen characters are the first record of 15 and its newline.
  EXPECT_EQ(g.run(0x2FFFE, 4).substr(0, 16), ":020000022000DC\n");
}

TEST(Hex, EverySegmentRunRepeatsItsSegmentRecord) {
  HexFixture f;
  // Raised so that the bytes at 0x10010 and 0x10020 lie inside program memory and are written.
  f.ctx.layout.flash_end = 0x1FFFF;
  std::string hex = f.image({{0x10010, 1}, {0x10020, 2}});
  EXPECT_EQ(hex,
            ":020000021000EC\n:0100100001EE\n"
            ":020000021000EC\n:0100200002DD\n"
            ":00000001FF\n");
}

TEST(Hex, BeyondTheReachOfSegmentRecordsIsAnError) {
  HexFixture f;
  // The last address is 0xFFFF8 + 15 = 0x100007. Nothing is written, not even the eight bytes that
  // are still in reach.
  EXPECT_EQ(f.run(0xFFFF8, 16), "");
  EXPECT_EQ(f.err.str(), "!ERROR address 0x100007 beyond the 1 MB reach of the HEX file\n");
  EXPECT_EQ(f.ctx.diag.error_count, 1);
}

struct EepCase {
  const char* name;
  bool high_byte_first;
  std::vector<int> values;  // relocated record: address values, then data
  // Index of the value whose keep mark is cleared. 0 means none, as indexes 0 and 1 hold the
  // address.
  int removed;
  std::string line;
};

// The byte order affects just the two address values: 0x34, 0x12 with the low byte first is
// 0x1234. In RemovedValue index 3 (0xBB) is dropped, so the count is 2 and CC follows AA directly.
const EepCase kEep[] = {
    {"LittleEndian", false, {0x10, 0x00, 1, 2}, 0, ":020010000102EB\n"},
    {"BigEndian", true, {0x00, 0x10, 1, 2}, 0, ":020010000102EB\n"},
    {"RemovedValue", false, {0x34, 0x12, 0xAA, 0xBB, 0xCC}, 3, ":02123400AACC42\n"},
    {"AddressOnly", false, {0x00, 0x01}, 0, ":00010000FF\n"},
};

class EepRecord : public ::testing::TestWithParam<EepCase> {};

TEST_P(EepRecord, OneDataRecord) {
  const EepCase& c = GetParam();
  PlaceFixture f;
  // The case name keeps the output files of different cases apart.
  f.ctx.options.output_base = ::testing::TempDir() + "/eep_" + c.name;
  f.ctx.reader.high_byte_first = c.high_byte_first;
  RelocBuffer& rb = f.ctx.reloc;
  rb.rtcnt = 0;
  for (int v : c.values) {
    rb.values[rb.rtcnt] = v;
    rb.keep[rb.rtcnt++] = true;
  }
  if (c.removed) rb.keep[c.removed] = false;
  eep_write_record(f.ctx, false);
  // The call with true adds only the end record, though the buffer still holds its values.
  eep_write_record(f.ctx, true);
  // Closes the stream, so that buffered output is in the file before it is read.
  f.ctx.eep_stream.reset();
  EXPECT_EQ(testing::read_file(f.ctx.options.output_base + ".eep"), c.line + ":00000001FF\n");
}

INSTANTIATE_TEST_SUITE_P(Hex, EepRecord, ::testing::ValuesIn(kEep),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skarn
