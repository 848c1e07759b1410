// Argument lists: splitting a text into arguments the way a command shell
// quotes them, expanding "@file" response files in place, and the small
// file-name rules the command line needs. Nothing here knows what the
// arguments mean; the caller supplies the error stream and the table of
// files to remove at exit.
#pragma once

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace skarn {

// One split (one response file, or one environment value) yields at most this many arguments.
constexpr size_t ARG_TABLE_SIZE = 512;
// At most this many "@-" response files are remembered for removal at exit.
constexpr size_t DELETE_TABLE_SIZE = 10;
// One expansion reads at most this many response files and takes at most this
// many arguments from them in all: files that name one another many times
// over (without a loop) would otherwise multiply into billions of readings.
constexpr size_t MAX_RESPONSE_FILES = 1024;
constexpr size_t MAX_RESPONSE_ARGUMENTS = 65536;

// Appends the arguments found in `text` to `table` and returns the new size.
// A double-quoted argument loses its quotes; an unclosed quote is kept,
// except in a line of the response file `file`, where it is an error. More
// than ARG_TABLE_SIZE entries: prints "argument table overflow" (with the
// file and the limit when there is a file) and exits with status 1.
size_t split_arguments(std::string_view text, std::vector<std::string>& table, std::ostream& err,
                       const std::string* file = nullptr);

// Thrown when "@" or "@-" is the last argument, so there is no file name to take.
class MissingResponseFileName : public std::exception {
 public:
  const char* what() const noexcept override { return "response file name missing"; }
};

// Replaces every argument after args[0] that begins with "@" by the arguments
// of the file it names, until none is left; files may name further files.
// "@-name" also records name in `delete_at_exit`. Refusals print on `err` and
// exit with status 1: a file that cannot be opened, one that names itself
// (directly or through others), more than DELETE_TABLE_SIZE "@-" files, and
// more than MAX_RESPONSE_FILES readings or MAX_RESPONSE_ARGUMENTS arguments.
void expand_response_files(std::vector<std::string>& args, std::vector<std::string>& delete_at_exit,
                           std::ostream& err);

// The text before its first "." (all of it when there is none).
std::string cut_at_first_dot(const std::string& name);
// The text without its extension: everything from the last "." of the last
// path component on is removed; a "." in a directory name is not an extension.
std::string cut_extension(const std::string& name);
// True when the path is absolute or explicitly relative to the working
// directory, i.e. begins with "/" or ".", so that no search directory applies.
bool is_anchored_path(const std::string& name);
// The directory with exactly one trailing "/" added when it lacks one.
std::string as_directory(const std::string& dir);
// True when `name` exists and is not a directory.
bool file_exists(const std::string& name);
// The path of the running program's executable, or empty where the system
// does not tell it.
std::string executable_path();

}  // namespace skarn
