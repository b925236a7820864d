// The floor: the least a program started the same way can cost.
#include <cstdio>

int main() {
  std::fputs("hello\n", stderr);
  return 0;
}
