// Diagnostics shared by every module (counted errors with their source
// position, the consistency failure, opening files) and the memory image.
#pragma once

#include <string>

#include "linker/context.h"

namespace skarn {

// Prints "!E name(line): message" or "!ERROR message" and counts the error.
void link_error(LinkContext& ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Makes `name` the source shown in front of errors; returns the previous one.
std::optional<std::string> set_error_source(LinkContext& ctx, std::optional<std::string> name);

// Prints the "!X" message for a broken linker invariant and exits with status 1.
[[noreturn]] void consistency_failure(LinkContext& ctx, const char* condition, const char* file,
                                      int line);
// The same for a step that only holds the error stream.
[[noreturn]] void consistency_failure(std::ostream& err, const char* condition, const char* file,
                                      int line);

#define LINK_CHECK(ctx, cond) \
  ((cond) ? (void)0 : ::skarn::consistency_failure((ctx), #cond, __FILE_NAME__, __LINE__))

// The longest composed name open_or_fail opens; a longer one is refused
// rather than cut.
constexpr size_t MAX_FILE_NAME = 255;

// Opens base[.ext] in `mode` ("r", "w", "wb"), or reports "cannot open/create"
// and exits with status 1.
FilePtr open_or_fail(LinkContext& ctx, const std::string& base, const char* ext, const char* mode);

// Closes `file`; false when something written to it was lost, on the way (the
// stream's error flag) or by the close itself. Null is closed already.
bool close_written(FilePtr& file);
// An output that could not be written completely must not pass for one:
// closes `file` and reports "cannot write 'name'", with no input position in
// front, when close_written fails.
void close_output(LinkContext& ctx, FilePtr& file, const std::string& name);

// Writes text to the error stream as it stands (no prefix, not counted).
void print_err(LinkContext& ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

extern const char* const support_contact;

}  // namespace skarn

namespace skarn {

// Memory image (map 0 only).
// Its size for a program memory ending at `flash_end`: the whole program
// memory rounded up to 64 KB, with a little room for writes just past its
// end; `uncompressed_room` (-O with func_lit's limits given) adds half the
// flash for a program that is checked against flash_end only once
// compressed. Computed in 32 bits: a size at or below flash_end has wrapped.
uint32_t image_size_for(uint32_t flash_end, bool uncompressed_room);
// With `fill_when_read`, the fill pattern goes into the unwritten bytes as
// image_find hands them out; otherwise at once.
void image_create(LinkContext& ctx, int32_t fill, uint32_t size, bool fill_when_read = false);
// The image with every unwritten byte below `end` holding the fill pattern.
Image* image_find(LinkContext& ctx, int memory_map, uint32_t end = UINT32_MAX);
// The same for a reader of written bytes only (the marks, and the bytes
// that are marked) and for the writers of records: unwritten bytes may
// still be zero.
Image* image_find_written(LinkContext& ctx, int memory_map);
// The first run of written bytes at or after `from`, below `end`: start ==
// end == `end` when there is none. Most of a small program's image is
// unwritten, so gaps are passed over eight marks at a time.
struct MarkRun {
  uint32_t start, end;
};
MarkRun image_next_run(const Image& image, uint32_t from, uint32_t end);
// Stores the kept data values of the current relocation buffer.
void image_write_record(LinkContext& ctx);

}  // namespace skarn
