#include "sizes.h"

bool fits(int size, int limit) { return size <= limit; }

bool is_empty(int size) { return size == 0; }
