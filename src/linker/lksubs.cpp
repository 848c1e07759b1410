#include "linker/lksubs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "util/exit.h"
#include "util/inputfile.h"
#include "util/strutil.h"

namespace skarn {

const char* const support_contact = "the skarn developers";

void link_error(LinkContext& ctx, const char* fmt, ...) {
  std::ostream& err = *ctx.diag.err;
  if (ctx.diag.source_name)
    err << "!E " << *ctx.diag.source_name << '(' << ctx.diag.line_number << "): ";
  else
    err << "!ERROR ";
  va_list ap;
  va_start(ap, fmt);
  err << vstrprintf(fmt, ap) << '\n';
  va_end(ap);
  ctx.diag.error_count++;
}

void print_err(LinkContext& ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  *ctx.diag.err << vstrprintf(fmt, ap);
  va_end(ap);
}

std::optional<std::string> set_error_source(LinkContext& ctx, std::optional<std::string> name) {
  std::swap(ctx.diag.source_name, name);
  return name;
}

void consistency_failure(LinkContext& ctx, const char* condition, const char* file, int line) {
  consistency_failure(*ctx.diag.err, condition, file, line);
}

void consistency_failure(std::ostream& err, const char* condition, const char* file, int line) {
  err << strprintf(
      "!X The compiler has failed an internal consistency check. This may be due\n"
      "  to incorrect input or an internal error. Please report the information\n"
      "  %s at %s(%d) to %s\n",
      condition, file, line, support_contact);
  throw ExitRequest(1);
}

namespace {

// Opens an output for writing, emptied and in place, so that links, other
// owners and permissions stay as they are. ext4 writes the new contents of a
// file out at the close that follows its truncation (it takes truncating and
// rewriting for a replacement that must survive a crash), and the link would
// wait for the disk; an emptied file is therefore closed and opened again,
// which ends that, and its new contents are written as those of a new file.
// Removing and creating the file instead costs twice the time.
std::FILE* create_output(const std::string& name, const char* mode) {
  constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  int fd = ::open(name.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const bool emptied = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    fd = emptied ? ::open(name.c_str(), flags, 0666) : -1;
    if (fd < 0) return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

}  // namespace

FilePtr open_or_fail(LinkContext& ctx, const std::string& base, const char* ext, const char* mode) {
  std::string name = base;
  if (ext) {
    name += '.';
    name += ext;
  }
  const bool creating = mode[0] == 'w';
  // Inputs open as regular files only, without waiting on a FIFO or device.
  InputRefusal why = InputRefusal::CANNOT_OPEN;
  std::FILE* f = name.size() > MAX_FILE_NAME ? nullptr
                 : creating                  ? create_output(name, mode)
                                             : open_input_file(name, why);
  if (!f && !creating && why != InputRefusal::CANNOT_OPEN) {
    set_error_source(ctx, std::nullopt);  // the message names the file itself
    link_error(ctx, "input file '%s' %s", name.c_str(), input_refusal_text(why));
    throw ExitRequest(1);
  }
  if (!f) {
    link_error(ctx, "cannot %s '%s'", creating ? "create" : "open", name.c_str());
    throw ExitRequest(1);
  }
  return FilePtr(f);
}

bool close_written(FilePtr& file) {
  if (!file) return true;
  std::FILE* f = file.release();
  const bool failed = std::ferror(f) != 0;
  return std::fclose(f) == 0 && !failed;
}

void close_output(LinkContext& ctx, FilePtr& file, const std::string& name) {
  if (close_written(file)) return;
  set_error_source(ctx, std::nullopt);
  link_error(ctx, "cannot write '%s'", name.c_str());
}

}  // namespace skarn

// ---- Memory image ----
// Program memory of the linked program: one byte and one written-mark per
// byte address from 0. Filled by relocation in pass 2 (eeprom data never
// comes here), read by the HEX writer and rewritten by the Code Compressor.

namespace skarn {

uint32_t image_size_for(uint32_t flash_end, bool uncompressed_room) {
  const uint32_t rounded = (flash_end + 0xFFFF) & ~uint32_t{0xFFFF};
  return rounded + (uncompressed_room ? flash_end / 2 : 100);
}

void image_create(LinkContext& ctx, int32_t fill, uint32_t size, bool fill_when_read) {
  try {
    auto image = std::make_unique<Image>();
    image->memory_map = 0;
    image->size = size;
    image->marks = ZeroedBytes(size);
    image->bytes = ZeroedBytes(size);
    image->fill = static_cast<uint8_t>(fill & 0xFF);
    // Zero pages hold a zero fill already.
    image->filled_end = image->fill == 0 ? size : 0;
    image->marked_end = 0;
    ctx.image = std::move(image);
  } catch (const std::bad_alloc&) {
    print_err(ctx, "%s: out of memory\n", ctx.diag.program_name.c_str());
    throw ExitRequest(1);
  }
  if (!fill_when_read) image_find(ctx, 0);
}

MarkRun image_next_run(const Image& image, uint32_t from, uint32_t end) {
  const uint8_t* marks = image.marks.data();
  // Nothing is marked from marked_end on: those marks are not even read.
  const uint32_t stop = std::min(end, image.marked_end);
  uint32_t a = from;
  while (a + 8 <= stop) {
    uint64_t word;
    std::memcpy(&word, marks + a, sizeof word);
    if (word) break;
    a += 8;
  }
  while (a < stop && !marks[a]) ++a;
  if (a >= stop) return {end, end};
  const void* gap = std::memchr(marks + a, 0, end - a);
  return {a, gap ? static_cast<uint32_t>(static_cast<const uint8_t*>(gap) - marks) : end};
}

Image* image_find_written(LinkContext& ctx, int memory_map) {
  if (ctx.image && ctx.image->memory_map == memory_map) return ctx.image.get();
  link_error(ctx, "internal error, can't find matching memory map %d", memory_map);
  return nullptr;
}

Image* image_find(LinkContext& ctx, int memory_map, uint32_t end) {
  Image* image = image_find_written(ctx, memory_map);
  if (!image) return nullptr;
  end = std::min(end, image->size);
  // Runs of unwritten bytes get the fill; marked bytes keep what was written.
  for (uint32_t a = image->filled_end; a < end;) {
    const MarkRun run = image_next_run(*image, a, end);
    std::memset(image->bytes.data() + a, image->fill, run.start - a);
    a = run.end;
  }
  image->filled_end = std::max(image->filled_end, end);
  // Whoever holds the whole image may mark bytes anywhere in it.
  image->marked_end = image->size;
  return image;
}

void image_write_record(LinkContext& ctx) {
  Image* image = image_find_written(ctx, 0);
  if (!image) return;
  const RelocBuffer& rb = ctx.reloc;
  uint32_t lo = static_cast<uint32_t>(rb.values[0]) & 0xFF;
  uint32_t hi = static_cast<uint32_t>(rb.values[1]) & 0xFF;
  if (ctx.reader.high_byte_first) std::swap(lo, hi);
  uint32_t addr = rb.ext_addr * 0x10000u + (hi << 8 | lo);
  // Every data value counts, kept or not, so a record may not end on the
  // image's last address.
  if (addr + static_cast<uint32_t>(rb.rtcnt - 2) >= image->size) {
    print_err(ctx, "addr %#x rtcnt %d MAX %#X\n", addr, rb.rtcnt, image->size);
    consistency_failure(ctx, "addr+(rtcnt-2) < image->size", __FILE_NAME__, __LINE__);
  }
  // Locals: a byte store may alias anything, so members read in the loop
  // would be read again after every byte.
  uint8_t* const bytes = image->bytes.data();
  uint8_t* const marks = image->marks.data();
  const int count = rb.rtcnt;
  for (int j = 2; j < count; ++j) {
    if (!rb.keep[j]) continue;  // removed by a one-byte relocation: takes no address
    bytes[addr] = static_cast<uint8_t>(rb.values[j]);
    marks[addr] = 1;
    ++addr;
  }
  image->marked_end = std::max(image->marked_end, addr);
}

}  // namespace skarn
