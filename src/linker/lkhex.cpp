// Intel HEX output: the program file written from image 0 at the end of a
// successful link, and the EEPROM file written one record per relocated
// eeprom T record during pass 2. Data records hold at most 20 bytes and never
// span a 64 KB boundary; extended segment records (type 02) address the
// segments above the first. The driver decides when each file is written.
#include "linker/lkhex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "linker/lkelf.h"
#include "linker/lksubs.h"

namespace skarn {

namespace {

constexpr uint32_t kRecordBytes = 20;
constexpr uint32_t kSegment = 0x10000;
// A 16-bit segment number reaches 1 MB.
constexpr uint32_t kSegmentReach = 0x100000;

// The two hexadecimal digits of every byte, upper case: a record byte is one
// copy.
constexpr std::array<char, 512> make_hex_pairs() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kDigits[b >> 4];
    t[2 * b + 1] = kDigits[b & 0xF];
  }
  return t;
}
constexpr std::array<char, 512> kHexPairs = make_hex_pairs();

// Records are formatted into a buffer and written in blocks: the program
// file has a record for every 20 bytes, and writing each on its own costs
// more than formatting it.
class RecordWriter {
 public:
  explicit RecordWriter(std::FILE* file) : file_(file) {}
  ~RecordWriter() { flush(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void segment(uint32_t segment_base) {
    unsigned segment = segment_base / 16;
    room();
    len_ +=
        static_cast<size_t>(std::snprintf(&buf_[len_], kRecordMax + 1, ":02000002%4X%02X\n",
                                          segment, (0x100 - ((segment / 256 + 4) & 0xFF)) & 0xFF));
  }

  // The end-of-file record, after everything else.
  void flush_end() {
    flush();
    std::fputs(":00000001FF\n", file_);
  }

  void data(uint32_t address, const uint8_t* bytes, uint32_t n) {
    room();
    char* p = &buf_[len_];
    unsigned sum = 0;
    auto put = [&](unsigned b) {
      std::memcpy(p, &kHexPairs[2 * (b & 0xFF)], 2);
      p += 2;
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
    len_ = static_cast<size_t>(p - buf_.data());
  }

 private:
  // The longest record: colon, count, address, type, 20 data bytes and the
  // checksum in hexadecimal, and the newline.
  static constexpr size_t kRecordMax = 1 + 2 * (4 + kRecordBytes + 1) + 1;

  void room() {
    if (buf_.size() - len_ <= kRecordMax) flush();
  }
  void flush() {
    if (len_) std::fwrite(buf_.data(), 1, len_, file_);
    len_ = 0;
  }

  std::FILE* file_;
  std::array<char, 8192> buf_;
  size_t len_ = 0;
};

void write_run(LinkContext& ctx, RecordWriter& out, uint32_t address, const uint8_t* bytes,
               uint32_t length) {
  if (length == 0) return;
  if (address + length - 1 >= kSegmentReach) {
    // Segment records cannot express these addresses; refuse rather than
    // write records that a programmer would load at the wrong place.
    link_error(ctx, "address %#x beyond the 1 MB reach of the HEX file", address + length - 1);
    return;
  }
  uint32_t segment_base = address & ~(kSegment - 1);
  if (segment_base != 0) out.segment(segment_base);
  while (length > 0) {
    uint32_t n = std::min(length, kRecordBytes);
    bool crossing = false;
    if (((address + n) & ~(kSegment - 1)) != segment_base) {
      n = kSegment - (address & (kSegment - 1));
      crossing = true;
    }
    out.data(address, bytes, n);
    length -= n;
    address += n;
    bytes += n;
    if (crossing && length > 0) {
      LINK_CHECK(ctx, (address & 0xffff) == 0);
      segment_base = address;
      out.segment(segment_base);
    }
  }
}

}  // namespace

void hex_write_run(LinkContext& ctx, uint32_t address, const uint8_t* bytes, uint32_t length,
                   std::FILE* file) {
  RecordWriter out(file);
  write_run(ctx, out, address, bytes, length);
}

void hex_write_image(LinkContext& ctx) {
  std::FILE* file = ctx.hex_stream.get();
  // Without -F only written bytes reach the file.
  Image* image = ctx.options.fill_all ? image_find(ctx, 0) : image_find_written(ctx, 0);
  if (!file || !image) return;
  // flash_end is the end of program memory: the byte at it is never written.
  uint32_t end = std::min(ctx.layout.flash_end, image->size);
  RecordWriter out(file);
  if (ctx.options.fill_all) {
    write_run(ctx, out, 0, image->bytes.data(), end);
  } else {
    for (uint32_t a = 0; a < end;) {
      const MarkRun run = image_next_run(*image, a, end);
      write_run(ctx, out, run.start, image->bytes.data() + run.start, run.end - run.start);
      a = run.end;
    }
  }
  out.flush_end();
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
  if (ctx.options.formats & OUT_ELF) {
    std::vector<uint8_t> data;
    for (int j = 2; j < rb.rtcnt; ++j)
      if (rb.keep[j]) data.push_back(static_cast<uint8_t>(value(j)));
    elf_keep_eeprom(ctx, value(0) << 8 | value(1), data.data(), static_cast<uint32_t>(data.size()));
  }
}

}  // namespace skarn
