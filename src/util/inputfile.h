// Opening files that are read as input (objects, archives, response files).
// Only regular files are taken, and the check is made on the open descriptor
// without ever waiting: a FIFO with no writer or a device would otherwise
// block the open or feed the reader without end. A file far larger than any
// program for the target is refused before it is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace skarn {

// No input of a link comes near this size; a larger one is damage or a mistake.
constexpr uint64_t MAX_INPUT_FILE_SIZE = 64ull << 20;

enum class InputRefusal { NONE, CANNOT_OPEN, NOT_REGULAR, DIRECTORY, TOO_LARGE };

// Opens `name` for reading as a stream; nullptr with `why` set when the file
// cannot be opened, is not a regular file or is larger than
// MAX_INPUT_FILE_SIZE. `size` receives the size found at opening.
std::FILE* open_input_file(const std::string& name, InputRefusal& why, uint64_t* size = nullptr);

// A short text for a refusal ("is a directory", ...), without the file name.
const char* input_refusal_text(InputRefusal why);

// Reads all of a file opened as above; false after a read error or when the
// file grew past MAX_INPUT_FILE_SIZE while it was read.
bool read_input_stream(std::FILE* f, std::string& out);

}  // namespace skarn
