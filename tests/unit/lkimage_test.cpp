/*
 * Checks how the memory image of a link is created, filled and written. The tests build a
 * PlaceFixture, call image_create and, where they write, load the record buffer ctx.reloc and let
 * image_write_record store its kept values. Results are read back from image->bytes, the data, and
 * image->marks, which holds 1 at each written address. The byte order in ctx.reader must be set
 * before set_record, which lays out the address by it.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "linker/lksubs.h"
#include "place_fixture.h"

namespace skarn {
namespace {

using testing::exit_status;
using testing::PlaceFixture;

// A relocated T record: address in the current byte order, then the data.
void set_record(LinkContext& ctx, uint32_t address, std::initializer_list<int> data) {
  RelocBuffer& rb = ctx.reloc;
  int lo = static_cast<int>(address & 0xFF);
  int hi = static_cast<int>((address >> 8) & 0xFF);
  // The address takes values[0] and values[1], and its bits 16 to 23 go to ext_addr: 0x10010 with
  // the low byte first gives 0x10, 0x00 and ext_addr 1.
  rb.values[0] = ctx.reader.high_byte_first ? hi : lo;
  rb.values[1] = ctx.reader.high_byte_first ? lo : hi;
  rb.ext_addr = static_cast<uint8_t>(address >> 16);
  rb.rtcnt = 2;
  for (int v : data) {
    rb.values[rb.rtcnt] = v;
    rb.keep[rb.rtcnt++] = true;
  }
}

TEST(Image, CreatedUnwrittenWithTheFillPattern) {
  // 0x1A5 does not fit in a byte, so only its low byte 0xA5 may reach the image.
  for (int32_t fill : {0xFF, 0x00, 0x1A5}) {
    PlaceFixture f;
    image_create(f.ctx, fill, 0x10064);
    Image* image = image_find(f.ctx, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 0x10064u);
    EXPECT_EQ(image->bytes, std::vector<uint8_t>(0x10064, static_cast<uint8_t>(fill)));
    EXPECT_EQ(image->marks, std::vector<uint8_t>(0x10064, 0));
  }
}

// An image made for a link takes its fill pattern as it is read: a reader
// of a range sees the pattern around the bytes written before, and the
// bytes written keep their values.
TEST(Image, FilledWhenReadAroundTheWrittenBytes) {
  for (int32_t fill : {0xFF, 0x00}) {
    PlaceFixture f;
    image_create(f.ctx, fill, 0x10064, true);
    set_record(f.ctx, 0x1FFE, {0x11, 0x22, 0x33, 0x44});  // across a page boundary
    image_write_record(f.ctx);
    std::vector<uint8_t> expect(0x10064, static_cast<uint8_t>(fill));
    for (uint8_t k = 0; k < 4; ++k) expect[0x1FFE + k] = static_cast<uint8_t>(0x11 * (k + 1));
    // The range of 0x2001 bytes ends inside the record: 0x1FFE to 0x2000 belong to it, while
    // 0x2001, holding 0x44, does not.
    const Image* image = image_find(f.ctx, 0, 0x2001);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(image->bytes.begin(), image->bytes.begin() + 0x2001),
              std::vector<uint8_t>(expect.begin(), expect.begin() + 0x2001));
    set_record(f.ctx, 0x8000, {0x55});  // past the range read
    image_write_record(f.ctx);
    expect[0x8000] = 0x55;
    // Reading the whole image fills the rest and must leave 0x55, written after the first read, in
    // place.
    EXPECT_EQ(image_find(f.ctx, 0)->bytes, expect);
  }
}

TEST(Image, OnlyMapZeroExists) {
  PlaceFixture f;
  image_create(f.ctx, 0xFF, 16);
  // A failed lookup reports the map number and returns null; it does not end the link.
  EXPECT_EQ(image_find(f.ctx, 1), nullptr);
  EXPECT_EQ(f.err.str(), "!ERROR internal error, can't find matching memory map 1\n");
}

struct WriteCase {
  const char* name;
  bool high_byte_first;
  uint32_t address;
  std::vector<int> data;
  // Counts from the start of rb.values, where the address takes 0 and 1, so 0 is free to mean
  // none. Index 4 with {1, 2, 3, 4} is the value 3, and the 4 behind it moves down to 0x102.
  int removed;  // index of a value a one-byte relocation took out, or 0
  uint32_t at;
  std::vector<uint8_t> bytes;
  // Tells a written 0xFF from the fill pattern: -1 stores 0xFF at 0x21, and only the mark shows
  // that it was written.
  std::vector<uint8_t> marks;
};

const WriteCase kWrites[] = {
    {"FourBytes",
     false,
     0x100,
     {1, 2, 3, 4},
     0,
     0xFF,
     {0xFF, 1, 2, 3, 4, 0xFF},
     {0, 1, 1, 1, 1, 0}},
    {"BigEndianAddress", true, 0x100, {1, 2}, 0, 0x100, {1, 2, 0xFF}, {1, 1, 0}},
    {"RemovedValueTakesNoAddress",
     false,
     0x100,
     {1, 2, 3, 4},
     4,
     0x100,
     {1, 2, 4, 0xFF},
     {1, 1, 1, 0}},
    {"ExtendedAddress", false, 0x10010, {0xAB}, 0, 0x10010, {0xAB}, {1}},
    {"EndsBeforeTheLastAddress", false, 0x10061, {1, 2}, 0, 0x10061, {1, 2, 0xFF}, {1, 1, 0}},
    {"LowBytesOfWideValues", false, 0x20, {0x1234, -1}, 0, 0x20, {0x34, 0xFF}, {1, 1}},
};

class ImageWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ImageWrite, StoresKeptValues) {
  const WriteCase& c = GetParam();
  PlaceFixture f;
  f.ctx.reader.high_byte_first = c.high_byte_first;
  image_create(f.ctx, 0xFF, 0x10064);
  RelocBuffer& rb = f.ctx.reloc;
  // With no data, rtcnt stays at 2, so the loop below appends right behind the address bytes.
  set_record(f.ctx, c.address, {});
  for (int v : c.data) {
    rb.values[rb.rtcnt] = v;
    rb.keep[rb.rtcnt++] = true;
  }
  if (c.removed) rb.keep[c.removed] = false;
  image_write_record(f.ctx);
  EXPECT_EQ(f.err.str(), "");
  auto n = static_cast<long>(c.bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(f.ctx.image->bytes.begin() + c.at,
                                 f.ctx.image->bytes.begin() + c.at + n),
            c.bytes);
  EXPECT_EQ(std::vector<uint8_t>(f.ctx.image->marks.begin() + c.at,
                                 f.ctx.image->marks.begin() + c.at + n),
            c.marks);
}

INSTANTIATE_TEST_SUITE_P(Image, ImageWrite, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Image, RecordReachingTheLastAddressStopsTheLink) {
  PlaceFixture f;
  image_create(f.ctx, 0xFF, 0x10064);
  // The link goes on only while address + (rtcnt - 2) is below the size: 0x10062 + 2 is 0x10064
  // and stops it, while two bytes at 0x10061 give 0x10063 and pass.
  set_record(f.ctx, 0x10062, {1, 2});
  EXPECT_EQ(exit_status([&] { image_write_record(f.ctx); }), 1);
  EXPECT_EQ(f.err.str().substr(0, 33), "addr 0x10062 rtcnt 4 MAX 0X10064\n");
  EXPECT_NE(f.err.str().find("addr+(rtcnt-2) < image->size at lksubs.cpp("), std::string::npos);
  // The check comes before the store, so the record's first address is still unmarked.
  EXPECT_EQ(f.ctx.image->marks[0x10062], 0);
}

}  // namespace
}  // namespace skarn
