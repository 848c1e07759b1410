// Intel HEX output: the program file written from image 0 at the end of a
// successful link, and the EEPROM file written one record per relocated
// eeprom T record during pass 2. Data records hold at most 20 bytes and never
// span a 64 KB boundary; extended segment records (type 02) address the
// segments above the first. The driver decides when each file is written.
#include "linker/lkhex.h"

#include <algorithm>

#include "linker/lksubs.h"

namespace skarn {

namespace {

constexpr uint32_t kRecordBytes = 20;
constexpr uint32_t kSegment = 0x10000;
// A 16-bit segment number reaches 1 MB.
constexpr uint32_t kSegmentReach = 0x100000;

void write_segment(std::FILE* file, uint32_t segment_base) {
  unsigned segment = segment_base / 16;
  std::fprintf(file, ":02000002%4X%02X\n", segment, (0x100 - ((segment / 256 + 4) & 0xFF)) & 0xFF);
}

// Records are formatted in a buffer: the program file is written byte by
// byte otherwise, which dominates the time of a whole link.
void write_data(std::FILE* file, uint32_t address, const uint8_t* bytes, uint32_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char line[1 + 2 * (4 + kRecordBytes + 1) + 2];
  char* p = line;
  unsigned sum = 0;
  auto put = [&](unsigned b) {
    *p++ = kDigits[(b >> 4) & 0xF];
    *p++ = kDigits[b & 0xF];
    sum += b;
  };
  *p++ = ':';
  put(n);
  put((address >> 8) & 0xFF);
  put(address & 0xFF);
  put(0);  // record type: data
  for (uint32_t j = 0; j < n; ++j) put(bytes[j]);
  put((0x100 - (sum & 0xFF)) & 0xFF);
  *p++ = '\n';
  std::fwrite(line, 1, static_cast<size_t>(p - line), file);
}

}  // namespace

void hex_write_run(LinkContext& ctx, uint32_t address, const uint8_t* bytes, uint32_t length,
                   std::FILE* file) {
  if (length == 0) return;
  if (address + length - 1 >= kSegmentReach) {
    // Segment records cannot express these addresses; refuse rather than
    // write records that a programmer would load at the wrong place.
    link_error(ctx, "address %#x beyond the 1 MB reach of the HEX file", address + length - 1);
    return;
  }
  uint32_t segment_base = address & ~(kSegment - 1);
  if (segment_base != 0) write_segment(file, segment_base);
  while (length > 0) {
    uint32_t n = std::min(length, kRecordBytes);
    bool crossing = false;
    if (((address + n) & ~(kSegment - 1)) != segment_base) {
      n = kSegment - (address & (kSegment - 1));
      crossing = true;
    }
    write_data(file, address, bytes, n);
    length -= n;
    address += n;
    bytes += n;
    if (crossing && length > 0) {
      LINK_CHECK(ctx, (address & 0xffff) == 0);
      segment_base = address;
      write_segment(file, segment_base);
    }
  }
}

void hex_write_image(LinkContext& ctx) {
  std::FILE* file = ctx.hex_stream.get();
  Image* image = image_find(ctx, 0);
  if (!file || !image) return;
  // flash_end is the end of program memory: the byte at it is never written.
  uint32_t end = std::min(ctx.options.flash_end, image->size);
  if (ctx.options.fill_all) {
    hex_write_run(ctx, 0, image->bytes.data(), end, file);
  } else {
    const uint8_t* marks = image->marks.data();
    uint32_t a = 0;
    while (a < end) {
      while (a < end && !marks[a]) ++a;
      const uint32_t start = a;
      while (a < end && marks[a]) ++a;
      hex_write_run(ctx, start, image->bytes.data() + start, a - start, file);
    }
  }
  std::fputs(":00000001FF\n", file);
}

void eep_write_record(LinkContext& ctx, bool end) {
  if (end) {
    if (ctx.eep_stream) std::fputs(":00000001FF\n", ctx.eep_stream.get());
    return;
  }
  if (!ctx.eep_stream) ctx.eep_stream = open_or_fail(ctx, ctx.options.output_base, "eep", "w");
  std::FILE* file = ctx.eep_stream.get();
  const RelocBuffer& rb = ctx.reloc;
  // Values 0 and 1 hold the record address in the object's byte order; the
  // file wants the high byte first. Only its low 16 bits are written.
  auto value = [&](int j) {
    if (j < 2 && !ctx.reader.high_byte_first) j = 1 - j;
    return static_cast<unsigned>(rb.values[j]) & 0xFF;
  };
  unsigned count = 0;
  for (int j = 0; j < rb.rtcnt; ++j) count += rb.keep[j] ? 1 : 0;
  count -= 2;
  unsigned sum = count;
  std::fprintf(file, ":%02X", count & 0xFF);
  for (int j = 0; j < rb.rtcnt; ++j) {
    if (rb.keep[j]) {
      std::fprintf(file, "%02X", value(j));
      sum += value(j);
    }
    if (j == 1) std::fputs("00", file);
  }
  std::fprintf(file, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

}  // namespace skarn
