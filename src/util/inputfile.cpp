// Input files: open without blocking, check the kind and size on the
// descriptor (so that the file checked is the file read), then read.
#include "util/inputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace skarn {

std::FILE* open_input_file(const std::string& name, InputRefusal& why, uint64_t* size) {
  why = InputRefusal::NONE;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = errno == EISDIR ? InputRefusal::DIRECTORY : InputRefusal::CANNOT_OPEN;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0)
    why = InputRefusal::CANNOT_OPEN;
  else if (S_ISDIR(st.st_mode))
    why = InputRefusal::DIRECTORY;
  else if (!S_ISREG(st.st_mode))
    why = InputRefusal::NOT_REGULAR;
  else if (static_cast<uint64_t>(st.st_size) > MAX_INPUT_FILE_SIZE)
    why = InputRefusal::TOO_LARGE;
  // The descriptor keeps O_NONBLOCK: it only mattered for the open itself, and
  // reads of a regular file ignore it.
  std::FILE* f = why == InputRefusal::NONE ? ::fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (why == InputRefusal::NONE) why = InputRefusal::CANNOT_OPEN;
    ::close(fd);
    return nullptr;
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return f;
}

const char* input_refusal_text(InputRefusal why) {
  switch (why) {
    case InputRefusal::NONE:
      return "no refusal";
    case InputRefusal::CANNOT_OPEN:
      return "cannot be opened";
    case InputRefusal::NOT_REGULAR:
      return "is not a regular file";
    case InputRefusal::DIRECTORY:
      return "is a directory";
    case InputRefusal::TOO_LARGE:
      return "is larger than 64 MB";
  }
  return "cannot be read";
}

bool read_input_stream(std::FILE* f, std::string& out) {
  const int fd = ::fileno(f);
  struct stat st;
  size_t capacity = 64 * 1024;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= MAX_INPUT_FILE_SIZE)
    capacity = static_cast<size_t>(st.st_size) + 1;
  out.resize(capacity);
  size_t len = 0;
  bool ok = true;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > MAX_INPUT_FILE_SIZE) {
        ok = false;
        break;
      }
      out.resize(out.size() * 2);
    }
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return ok;
}

}  // namespace skarn
