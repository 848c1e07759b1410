/* Function pointers in initialised data: a table the linker cannot follow. */
typedef int (*op_t)(int, int);
static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
op_t ops[] = {add, sub};
volatile int r;
int main(void) {
  r = ops[0](3, 4) + ops[1](9, 2);
  for (;;) {
  }
}
