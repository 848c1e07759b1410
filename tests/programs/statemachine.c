/* State machines: a tokenizer and evaluator for integer expressions with
 * precedence (shunting-yard) and a vending-machine controller driven by an
 * event script. */
#include "uart.h"

/* Runs two state machines over fixed input and prints what they do. For expressions, evaluate
   pulls tokens from next_token, keeps numbers and operators on two stacks and lets apply reduce
   them; an error flag ends the work early. For the vending machine, main feeds a script of events
   to vend_step and prints the state and credit after each one. The two halves share no data. */
enum token_kind { T_NUM, T_OP, T_LPAREN, T_RPAREN, T_END, T_ERROR };
enum lex_state { S_START, S_NUMBER, S_DONE };

/* p points to the next unread character. value matters only for T_NUM, and op holds the raw
   character of the other tokens. */
struct lexer {
  const char* p;
  enum token_kind kind;
  int32_t value;
  char op;
};

static void next_token(struct lexer* lx) {
  enum lex_state st = S_START;
  lx->value = 0;
  while (st != S_DONE) {
    char c = *lx->p;
    switch (st) {
      case S_START:
        if (c == ' ') {
          lx->p++;
        } else if (c >= '0' && c <= '9') {
          /* The digit is not consumed here; S_NUMBER reads it again as the first digit. */
          st = S_NUMBER;
        } else {
          /* Stays on the terminator, so a further call would return T_END again. */
          lx->p += c != 0;
          lx->kind = c == 0 ? T_END : c == '(' ? T_LPAREN : c == ')' ? T_RPAREN : T_OP;
          lx->op = c;
          if (lx->kind == T_OP && c != '+' && c != '-' && c != '*' && c != '/' && c != '%')
            lx->kind = T_ERROR;
          st = S_DONE;
        }
        break;
      case S_NUMBER:
        if (c >= '0' && c <= '9') {
          lx->value = lx->value * 10 + (c - '0');
          lx->p++;
        } else {
          /* The character that ended the number is left for the next call, so in "3)" the bracket
             becomes its own token. */
          lx->kind = T_NUM;
          st = S_DONE;
        }
        break;
      case S_DONE:
        break;
    }
  }
}

static uint8_t precedence(char op) {
  return op == '+' || op == '-' ? 1 : 2;
}

/* Sets err on a zero divisor or unknown operator but does not clear it; evaluate does that once at
   the start. */
static int32_t apply(char op, int32_t a, int32_t b, uint8_t* err) {
  switch (op) {
    case '+':
      return a + b;
    case '-':
      return a - b;
    case '*':
      return a * b;
    case '/':
      if (b == 0) {
        *err = 1;
        return 0;
      }
      return a / b;
    case '%':
      if (b == 0) {
        *err = 1;
        return 0;
      }
      return a % b;
  }
  *err = 1;
  return 0;
}

static int32_t evaluate(const char* s, uint8_t* err) {
  int32_t values[16];
  char ops[16];
  uint8_t nv = 0, no = 0;
  struct lexer lx = {s, T_END, 0, 0};
  *err = 0;
  for (next_token(&lx); lx.kind != T_END && !*err; next_token(&lx)) {
    switch (lx.kind) {
      case T_NUM:
        values[nv++] = lx.value;
        break;
      case T_LPAREN:
        ops[no++] = '(';
        break;
      case T_RPAREN:
        while (no && ops[no - 1] != '(' && nv >= 2) {
          /* The right operand is on top. After the decrement values[nv] is that operand, and the
             result replaces the left one below it. */
          nv--;
          values[nv - 1] = apply(ops[--no], values[nv - 1], values[nv], err);
        }
        if (!no)
          *err = 1;
        else
          no--;
        break;
      case T_OP:
        /* Operators of equal rank are applied before the new one is pushed, which makes them group
           from the left: 10 - 4 - 3 reduces 10 - 4 first and gives 3. A bracket on the stack stops
           the reduction. */
        while (no && ops[no - 1] != '(' && precedence(ops[no - 1]) >= precedence(lx.op) &&
               nv >= 2) {
          nv--;
          values[nv - 1] = apply(ops[--no], values[nv - 1], values[nv], err);
        }
        ops[no++] = lx.op;
        break;
      default:
        *err = 1;
    }
    /* A token pushes at most one entry, so checking after each one stops at 16, before a write
       past the arrays. */
    if (nv > 15 || no > 15) *err = 1;
  }
  while (no && !*err) {
    /* A bracket still open, as in "(2 + 3", or an operator short of an operand, as in "7 +", ends
       here as an error. */
    if (ops[no - 1] == '(' || nv < 2) {
      *err = 1;
      break;
    }
    nv--;
    values[nv - 1] = apply(ops[--no], values[nv - 1], values[nv], err);
  }
  /* Catches empty input and numbers with no operator between them. */
  if (nv != 1) *err = 1;
  return *err ? 0 : values[0];
}

enum vend_state { V_IDLE, V_PAYING, V_VENDING, V_CHANGE, V_OUT_OF_ORDER };
/* The coins must stay first, since vend_step takes any event up to E_COIN25 as a coin. */
enum vend_event { E_COIN5, E_COIN10, E_COIN25, E_SELECT, E_CANCEL, E_SERVICE };

struct vending {
  enum vend_state state;
  uint16_t credit, sales, change_given, stock;
};

/* Indexed by vend_state, so the order must match the enum. */
static const char* const state_names[] = {"idle", "paying", "vending", "change", "out of order"};

/* One call makes one transition. In V_VENDING and V_CHANGE the event only drives the machine on
   and is otherwise ignored, so a coin arriving then is not credited. */
static void vend_step(struct vending* m, enum vend_event e) {
  const uint16_t price = 35;
  switch (m->state) {
    case V_IDLE:
    case V_PAYING:
      if (e <= E_COIN25) {
        m->credit += e == E_COIN5 ? 5 : e == E_COIN10 ? 10 : 25;
        m->state = V_PAYING;
      } else if (e == E_SELECT && m->credit >= price) {
        m->state = V_VENDING;
      } else if (e == E_CANCEL && m->credit) {
        m->state = V_CHANGE;
      }
      break;
    case V_VENDING:
      m->credit -= price;
      m->sales++;
      /* Selling the last item leads to V_OUT_OF_ORDER even with credit left. That credit is kept
         and paid out as change after E_SERVICE. */
      m->state = --m->stock ? (m->credit ? V_CHANGE : V_IDLE) : V_OUT_OF_ORDER;
      break;
    case V_CHANGE:
      m->change_given += m->credit;
      m->credit = 0;
      m->state = V_IDLE;
      break;
    case V_OUT_OF_ORDER:
      if (e == E_SERVICE) {
        m->stock = 3;
        m->state = m->credit ? V_CHANGE : V_IDLE;
      }
      break;
  }
}

int main(void) {
  uart_init();
  uart_puts("statemachine\n");
  static const char* const exprs[] = {"1 + 2 * 3",   "(1 + 2) * 3",
                                      "100 / 7 % 4", "2 * (3 + 4) * (5 - 1)",
                                      "((((9))))",   "10 - 4 - 3",
                                      "8 / 0",       "7 +",
                                      "12 $ 4",      "1000000 * 3 - 999999 * 3",
                                      "(2 + 3",      "42"};
  for (uint8_t i = 0; i < sizeof exprs / sizeof *exprs; i++) {
    uint8_t err;
    int32_t v = evaluate(exprs[i], &err);
    uart_puts(exprs[i]);
    if (err) {
      uart_puts(" -> error\n");
    } else {
      uart_puts(" -> ");
      uart_puti(v);
      uart_putc('\n');
    }
  }
  /* Ends with 3 sales, 45 in change and a stock of 3. The third sale empties the stock with 15
     still in credit, the next select is ignored, and service restocks and releases the 15. */
  static const uint8_t script[] = {E_COIN25, E_COIN10, E_SELECT, E_SELECT, E_COIN25, E_COIN25,
                                   E_SELECT, E_SELECT, E_SELECT, E_COIN10, E_CANCEL, E_SELECT,
                                   E_COIN25, E_COIN25, E_SELECT, E_SELECT, E_SELECT, E_SERVICE,
                                   E_SELECT, E_SELECT, E_COIN5,  E_CANCEL, E_SELECT};
  struct vending m = {V_IDLE, 0, 0, 0, 3};
  for (uint8_t i = 0; i < sizeof script; i++) {
    vend_step(&m, (enum vend_event)script[i]);
    uart_puts(state_names[m.state]);
    uart_puts(" credit ");
    uart_putu(m.credit);
    uart_putc('\n');
  }
  report("sales", m.sales);
  report("change", m.change_given);
  report("stock", m.stock);
  halt();
}
