#pragma once

bool fits(int size, int limit);
bool is_empty(int size);
