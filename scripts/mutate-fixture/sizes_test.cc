// Checks far from fits' boundary, so "<=" -> "<" goes unnoticed; is_empty is
// pinned on both sides.
#include <cstdio>

#include "sizes.h"

int main() {
  const bool ok = fits(1, 10) && !fits(20, 10) && is_empty(0) && !is_empty(3);
  if (!ok) std::puts("sizes: wrong");
  return ok ? 0 : 1;
}
