// AVR ELF inputs: relocatable objects and ar archives of them, converted in
// memory to the text of object modules and library archives by the converter
// skarn-import uses, so that a link reads them as if they had been imported.
// Recognising inputs and selecting modules are library processing's (lklib);
// the conversion itself is the importer's (tools/import). A build without
// libelf has no converter: an ELF input is then refused by name.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linker/context.h"

namespace skarn {

// True when ELF inputs can be converted (the importer is built in).
bool elf_input_available();

// Replaces `text`, the bytes of the ELF object `name`, by the text of its
// object module. Reports a failure naming the file and returns false.
bool elf_convert_object(LinkContext& ctx, const std::string& name, std::string& text);

// A member that cannot be converted. Its frame in the converted archive
// defines its global symbols only, so that selecting it can be told apart
// from not needing it: only a needed one is an error.
struct UnconvertedMember {
  size_t frame = 0;     // position among the archive's frames
  std::string message;  // "cannot convert 'lib.a(member.o)': why"
};

// Members of an ELF archive whose conversion waits until a link selects
// them: the archive's bytes, libelf's handle on them and, for each such
// member, the symbols its frame holds.
struct DeferredArchive;
struct DeferredArchiveDeleter {
  void operator()(DeferredArchive* archive) const;
};
using DeferredArchivePtr = std::unique_ptr<DeferredArchive, DeferredArchiveDeleter>;

// One frame of a converted archive, in member order: a framed module of the
// converted text (".start" line to ".end" line), or, for a member converted
// only once selected, the symbols its module defines and references (the
// references also as the symbol lines of the text that selection reads).
struct ArchiveFrame {
  bool deferred = false;
  size_t text_at = 0;  // the framed module, or the reference lines, in the text
  size_t text_size = 0;
  std::string module;     // a deferred member: its module's name, its definitions and then its
  size_t first_name = 0;  // references in ArchiveFrames::names (a name may repeat)
  size_t definitions = 0;
  size_t references = 0;
};
struct ArchiveFrames {
  std::vector<ArchiveFrame> frames;
  // Names in the archive's bytes (or static), which last as long as its
  // DeferredArchive.
  std::vector<std::string_view> names;
};

// Converts the ar archive `file` (read from its start; mapped where it can be)
// of name `name` into the frames of a skarn library archive (".start"/".end"
// framed modules in member order, as skarn-import writes it): `text` holds
// the converted modules, `frames` every frame. Reports a failure of the
// archive itself and returns false. With `deferred`, a member whose symbol
// table shows what its module will define and reference is not converted:
// its frame holds only those symbols, and *deferred what converting it later
// needs (left null when no member was deferred).
bool elf_convert_archive(LinkContext& ctx, const std::string& name, std::FILE* file,
                         std::string& text, ArchiveFrames& frames,
                         std::vector<UnconvertedMember>& unconverted,
                         DeferredArchivePtr* deferred = nullptr);

// The frames of the deferred members, in ascending order.
std::vector<size_t> deferred_frames(const DeferredArchive& archive);

struct DeferredConversion {
  // The module defines and references exactly the names of the frame (one
  // that cannot be converted: defines what its frame does and references
  // nothing, as its frame would be when converting the whole archive).
  bool agrees = false;
  bool converted = false;
  std::string text;  // the module's text, else the UnconvertedMember message
};

// Converts the deferred member of frame `frame`.
DeferredConversion elf_convert_deferred(DeferredArchive& archive, size_t frame);

}  // namespace skarn
