// Command-line definitions (-d globals, -b and "!b" base definitions) and the
// expression evaluator that reads their values with the object-file scanner.
// The base definitions are only stored here; lkarea applies them to areas.
#include "linker/lkexpr.h"

#include <algorithm>

#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"

namespace skarn {

namespace {

// Deeper nesting than this cannot come from a sensible definition; stopping
// there keeps a text of thousands of "(" from exhausting the stack.
constexpr int kMaxNesting = 200;

// One evaluation: the depth of the recursion, and whether it was abandoned
// (later messages of the same expression would only echo the first one).
struct Evaluation {
  LinkContext& ctx;
  // Counts the eval calls now open. Terms do not count by themselves, but a parenthesis or a unary
  // sign opens another eval.
  int depth = 0;
  bool abandoned = false;
};

void command_error(Evaluation& ev, const char* source, const char* message,
                   const char* arg = nullptr) {
  set_error_source(ev.ctx, std::string(source));
  // With an argument the message is itself the format and must hold one %s. Without one it is
  // printed through "%s", so a percent sign in it stays plain text.
  if (arg)
    link_error(ev.ctx, message, arg);
  else
    link_error(ev.ctx, "%s", message);
}

// The higher number binds tighter. Unlike in C, ^ binds tighter than &: 6^3&1 is (6^3)&1 = 1. The
// 0 for other characters is never above the priority eval was given, so such a character ends the
// expression.
int operator_priority(int c) {
  switch (c) {
    case '*':
    case '/':
    case '%':
      return 10;
    case '+':
    case '-':
      return 7;
    case '<':
    case '>':
      return 5;
    case '^':
      return 4;
    case '&':
      return 3;
    case '|':
      return 1;
    default:
      return 0;
  }
}

// Expects a character already tested as a digit. Setting bit 0x20 folds letters to lower case, so
// 'F' and 'f' both give 15.
int digit_value(int c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

uint32_t scan_expr_number(LinkContext& ctx, int first) {
  uint32_t base = 10;
  uint32_t value = 0;
  if (first == '0') {
    int c = scan_char(ctx);
    switch (c) {
      case 'x':
      case 'X':
      case 'h':
      case 'H':
        base = 16;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      case 'o':
      case 'O':
      case 'q':
      case 'Q':
      case '@':
        base = 8;
        break;
      case 'd':
      case 'D':
        break;
      default:
        // A leading 0 alone is decimal: 017 is seventeen.
        scan_unget(ctx, c);
        break;
    }
  } else {
    value = static_cast<uint32_t>(digit_value(first));
  }
  // The class must match the base: it decides where the number stops. In 0b12 the 2 is no binary
  // digit, so the value is 1 and the 2 is put back for the caller. Values wrap modulo 2^32.
  const uint8_t digit_class = base == 16  ? CC_HEX
                              : base == 8 ? CC_OCT
                              : base == 2 ? CC_BIN
                                          : CC_DEC;
  int c;
  while (char_class(c = scan_char(ctx)) & digit_class)
    value = value * base + static_cast<uint32_t>(digit_value(c));
  scan_unget(ctx, c);
  return value;
}

uint32_t eval(Evaluation& ev, int priority);

uint32_t eval_term(Evaluation& ev) {
  LinkContext& ctx = ev.ctx;
  int c = scan_skip_blanks(ctx);
  // One leading # is skipped and has no effect on the value.
  if (c == '#') c = scan_skip_blanks(ctx);
  switch (c) {
    case '(': {
      uint32_t value = eval(ev, 0);
      if (scan_skip_blanks(ctx) != ')' && !ev.abandoned)
        command_error(ev, "(command input)", "missing delimiter");
      return value;
    }
    case '-':
      // Priority 100 is above that of every binary operator, so the operand is a single term: -2+5
      // is (-2)+5 = 3. The result wraps, making -1 0xFFFFFFFF.
      return 0u - eval(ev, 100);
    case '~':
      return ~eval(ev, 100);
    case '\'':
      return static_cast<uint32_t>(scan_char_constant(ctx, -1)) & 0xFF;
    // Two characters make a 16-bit value in the byte order of the object file: 'A' then 'B' gives
    // 0x4142 with the high byte first, else 0x4241. No closing quote is read here.
    case '"': {
      uint32_t c1 = static_cast<uint32_t>(scan_char_constant(ctx, -1)) & 0xFF;
      uint32_t c2 = static_cast<uint32_t>(scan_char_constant(ctx, -1)) & 0xFF;
      return ctx.reader.high_byte_first ? c1 * 256 + c2 : c1 + c2 * 256;
    }
    // As a prefix, > takes the high byte of the low 16 bits and < the low byte: for 0x1234 they
    // give 0x12 and 0x34.
    case '>':
      return (eval(ev, 100) >> 8) & 0xFF;
    case '<':
      return eval(ev, 100) & 0xFF;
    default:
      break;
  }
  if (char_class(c) & CC_DIGIT) return scan_expr_number(ctx, c);
  if (char_class(c) & CC_NAME) {
    std::string name = scan_name(ctx, c);
    if (const Symbol* sym = symbol_lookup(ctx, name, false)) return symbol_value(ctx, *sym);
    command_error(ev, "(command input", "undefined symbol '%s'", name.c_str());
    return 0;
  }
  return 0;
}

uint32_t combine(Evaluation& ev, int op, uint32_t left, uint32_t right) {
  switch (op) {
    case '*':
      return left * right;
    case '/':
    case '%':
      // No value is right here; the link is failed and goes on with 0.
      if (right == 0) {
        command_error(ev, "(command input)", "division by zero");
        return 0;
      }
      // Operands are unsigned here and in the right shift, so a negative value counts as a large
      // one: -4/2 gives 0x7FFFFFFE.
      return op == '/' ? left / right : left % right;
    case '+':
      return left + right;
    case '-':
      return left - right;
    case '<':
      // The count is taken modulo 32, because shifting a 32-bit value by 32 or more is undefined
      // in C++. A count of 33 shifts by 1.
      return left << (right % 32);
    case '>':
      return left >> (right % 32);
    case '^':
      return left ^ right;
    case '&':
      return left & right;
    // Only | is left: eval passes on no character of priority 0.
    default:
      return left | right;
  }
}

// Precedence climbing: reads a term, then takes operators while they bind tighter than `priority`.
// The right operand is read at the operator's own priority, which makes equal operators group to
// the left: in 10-4-3 the inner call stops at the second minus, giving 6 and then 3.
uint32_t eval(Evaluation& ev, int priority) {
  LinkContext& ctx = ev.ctx;
  if (ev.abandoned) return 0;
  if (++ev.depth > kMaxNesting) {
    command_error(ev, "(command input)", "expression too deeply nested");
    ev.abandoned = true;
    // Uses up the rest of the text, so that the enclosing levels find nothing more to evaluate.
    while (scan_char(ctx) != 0) {
    }
    return 0;
  }
  uint32_t value = eval_term(ev);
  for (;;) {
    int c = scan_skip_blanks(ctx);
    if (ev.abandoned || !(char_class(c) & CC_OPERATOR) || operator_priority(c) <= priority) {
      scan_unget(ctx, c);
      break;
    }
    // Shifts are written doubled, << and >>. The second character is read only once the operator
    // is accepted, so a refused one needs just one character put back.
    if ((c == '<' || c == '>') && scan_char(ctx) != c) {
      command_error(ev, "(command input", "invalid expression");
      break;
    }
    uint32_t right = eval(ev, operator_priority(c));
    value = combine(ev, c, value, right);
  }
  --ev.depth;
  return ev.abandoned ? 0 : value;
}

}  // namespace

void add_global_definition(LinkContext& ctx, const std::string& text) {
  ctx.options.global_definitions.push_back({text});
}

void add_base_definition(LinkContext& ctx, const std::string& text, bool from_object) {
  // Called from the middle of reading a line: leave the scanner as found.
  const char* saved = ctx.reader.scan.pos;
  scan_set(ctx, text.c_str());
  std::string name = scan_name(ctx, -1);
  scan_set(ctx, saved);

  auto& defs = ctx.options.base_definitions;
  auto it = std::find_if(defs.begin(), defs.end(),
                         [&](const BaseDefinition& d) { return d.name == name; });
  std::optional<std::string> source;
  if (from_object) source = ctx.diag.source_name;
  const int line = from_object ? ctx.diag.line_number : 0;
  // A name has one entry at most. The whole text is stored, name included, and its value is not
  // evaluated here.
  if (it == defs.end()) {
    defs.push_back({name, text, source, line});
    return;
  }
  // Object files must agree with each other and with -b; a later -b simply
  // overrides.
  if (from_object && it->text != text)
    link_error(ctx, "conflicting segment addresses '%s': <%s> <%s>", name.c_str(), text.c_str(),
               it->text.c_str());
  it->text = text;
  it->source = source;
  it->line = line;
}

void apply_global_definitions(LinkContext& ctx) {
  // Clears the flag however the function is left, also by an exception.
  struct GlobalsScope {
    LinkContext& ctx;
    explicit GlobalsScope(LinkContext& c) : ctx(c) { ctx.defining_globals = true; }
    ~GlobalsScope() { ctx.defining_globals = false; }
  } scope(ctx);
  // Definitions are applied in the order given, so a value can use a symbol defined by an earlier
  // one.
  for (const GlobalDefinition& def : ctx.options.global_definitions) {
    scan_set(ctx, def.text.c_str());
    std::string name = scan_name(ctx, -1);
    int c = scan_skip_blanks(ctx);
    if (c != '=' && c != ':') {
      link_error(ctx, "no '=' or ':' in global expression");
      continue;
    }
    // Evaluated before the symbol is created, so that a definition naming itself does not find the
    // entry it is about to make.
    uint32_t value = eval_expression(ctx, 0);
    Symbol* sym = symbol_lookup(ctx, name, true);
    if (sym->flags & SYM_DEFINED) {
      link_error(ctx, "redefinition of symbol '%s'", sym->name.c_str());
      // The symbol becomes absolute below and must not stay tied to the extent of its earlier
      // definition. The new value is stored even after this error.
      sym->extent = nullptr;
    }
    sym->value = value;
    sym->flags |= SYM_DEFINED | SYM_ABSOLUTE;
  }
}

uint32_t eval_expression(LinkContext& ctx, int priority) {
  // Depth and abandonment start afresh with each expression, so one given up does not affect the
  // next.
  Evaluation ev{ctx};
  return eval(ev, priority);
}

int scan_char_constant(LinkContext& ctx, int delimiter) {
  int c = scan_char(ctx);
  // The end of the text and an unescaped delimiter both give 0xFF, which cannot be told from a
  // real character of that value.
  if (c == 0 || c == delimiter) return 0xFF;
  if (c != '\\') return c;
  c = scan_char(ctx);
  switch (c) {
    case 'b':
      return 8;
    case 'f':
      return 12;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 't':
      return 9;
    default:
      break;
  }
  // Any other escaped character stands for itself, which is how a delimiter or a backslash is
  // written.
  if (!(char_class(c) & CC_OCT)) return c;
  int value = c - '0';
  // At most three octal digits are taken: \101 gives 65. Three digits can exceed a byte, so the
  // result is masked: \777 is 511 and gives 255.
  for (int digits = 1; digits < 3; ++digits) {
    c = scan_char(ctx);
    if (!(char_class(c) & CC_OCT)) {
      scan_unget(ctx, c);
      break;
    }
    value = value * 8 + (c - '0');
  }
  return value & 0xFF;
}

}  // namespace skarn
