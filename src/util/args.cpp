// Argument splitting, response-file expansion and file-name rules. The
// expansion keeps, for every argument, the response file it came from, so a
// file that names itself again further down its own chain is refused instead
// of being expanded without end; the same file named twice side by side is fine.
#include "util/args.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "util/exit.h"
#include "util/inputfile.h"

namespace skarn {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A response file being expanded and the one whose arguments named it
// (parent -1: the command line itself).
struct Origin {
  std::string identity;
  int parent;
};

// Two names of one file (a symbolic link, "./x" and "x") get the same identity.
std::string file_identity(const std::string& name) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(name, ec);
  return ec ? name : p.string();
}

bool names_itself(const std::vector<Origin>& origins, int from, const std::string& identity) {
  for (int o = from; o >= 0; o = origins[o].parent)
    if (origins[o].identity == identity) return true;
  return false;
}

}  // namespace

size_t split_arguments(std::string_view text, std::vector<std::string>& table, std::ostream& err,
                       const std::string* file) {
  size_t p = 0;
  for (;;) {
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p == text.size()) break;
    if (table.size() >= ARG_TABLE_SIZE) {
      err << "argument table overflow";
      if (file)
        err << ": response file " << *file << " has more than " << ARG_TABLE_SIZE << " arguments";
      err << '\n';
      throw ExitRequest(1);
    }
    if (text[p] == '"') {
      const size_t close = text.find('"', p + 1);
      if (close == std::string_view::npos && file) {
        // In a file the quote would silently become part of a file name.
        err << "unclosed quote in response file " << *file << '\n';
        throw ExitRequest(1);
      }
      if (close == std::string_view::npos) {
        // Unclosed: the argument keeps its opening quote and runs to the end.
        table.emplace_back(text.substr(p));
        p = text.size();
      } else {
        table.emplace_back(text.substr(p + 1, close - p - 1));
        p = close + 1;  // the closing quote separates like a blank
      }
    } else {
      // A quote inside an unquoted argument ends it and opens a quoted one.
      size_t end = text.find_first_of(" \t\n\"", p + 1);
      if (end == std::string_view::npos) end = text.size();
      table.emplace_back(text.substr(p, end - p));
      p = end;
    }
  }
  return table.size();
}

void expand_response_files(std::vector<std::string>& args, std::vector<std::string>& delete_at_exit,
                           std::ostream& err) {
  std::vector<int> origin(args.size(), -1);  // parallel to args
  std::vector<Origin> origins;
  // Arguments before `i` are final: everything in front of an expansion point
  // has no "@" left, so the search never needs to restart from the front.
  size_t i = 1;
  size_t files_read = 0;
  size_t arguments_read = 0;
  for (;;) {
    while (i < args.size() && (args[i].empty() || args[i][0] != '@')) ++i;
    if (i >= args.size()) return;

    const bool remove = args[i].size() > 1 && args[i][1] == '-';
    std::string name = args[i].substr(remove ? 2 : 1);
    size_t consumed = 1;
    if (name.empty()) {
      if (i + 1 >= args.size()) throw MissingResponseFileName();
      name = args[i + 1];
      consumed = 2;
    }

    const bool listed =
        std::find(delete_at_exit.begin(), delete_at_exit.end(), name) != delete_at_exit.end();
    if (remove && !listed && delete_at_exit.size() >= DELETE_TABLE_SIZE) {
      err << "too many response files to remove at exit (at most " << DELETE_TABLE_SIZE
          << "): " << name << '\n';
      throw ExitRequest(1);
    }

    if (++files_read > MAX_RESPONSE_FILES) {
      err << "too many response files (at most " << MAX_RESPONSE_FILES << "): " << name << '\n';
      throw ExitRequest(1);
    }

    // Regular files only, opened without waiting: a FIFO or a device
    // (/dev/zero) would hang the expansion or feed it without end.
    InputRefusal why;
    std::unique_ptr<std::FILE, FileCloser> file(open_input_file(name, why));
    if (!file) {
      if (why == InputRefusal::CANNOT_OPEN)
        err << "can't open file " << name << '\n';
      else
        err << "response file " << name << ' ' << input_refusal_text(why) << '\n';
      throw ExitRequest(1);
    }
    const std::string identity = file_identity(name);
    if (names_itself(origins, origin[i], identity)) {
      err << "response file " << name << " includes itself\n";
      throw ExitRequest(1);
    }

    // One table per file: the limit holds for the whole file, not per line.
    // Lines are split whole, whatever their length (build tools write
    // response files of one long line).
    std::vector<std::string> table;
    std::string text;
    if (!read_input_stream(file.get(), text)) {
      err << "can't open file " << name << '\n';
      throw ExitRequest(1);
    }
    for (std::string_view rest = text; !rest.empty();) {
      const size_t newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
      // Files written on hosts with CRLF line ends read the same as LF ones.
      if (line.ends_with('\r')) line.remove_suffix(1);
      split_arguments(line, table, err, &name);
    }
    file.reset();
    arguments_read += table.size();
    if (arguments_read > MAX_RESPONSE_ARGUMENTS) {
      err << "too many arguments from response files (at most " << MAX_RESPONSE_ARGUMENTS
          << "): " << name << '\n';
      throw ExitRequest(1);
    }

    if (remove && !listed) delete_at_exit.push_back(name);

    // An empty file contributes nothing; the arguments after it are still expanded.
    const int node = static_cast<int>(origins.size());
    origins.push_back({identity, origin[i]});
    args.erase(args.begin() + i, args.begin() + i + consumed);
    origin.erase(origin.begin() + i, origin.begin() + i + consumed);
    args.insert(args.begin() + i, std::make_move_iterator(table.begin()),
                std::make_move_iterator(table.end()));
    origin.insert(origin.begin() + i, table.size(), node);
  }
}

std::string cut_at_first_dot(const std::string& name) {
  return name.substr(0, name.find('.'));
}

std::string cut_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

bool is_anchored_path(const std::string& name) {
  return !name.empty() && (name[0] == '/' || name[0] == '.');
}

std::string as_directory(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + '/';
}

bool file_exists(const std::string& name) {
  std::error_code ec;
  const auto status = std::filesystem::status(name, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string executable_path() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace skarn
