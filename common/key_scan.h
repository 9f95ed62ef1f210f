// The textual member search shared by the id echo and the open-request test.
// No JSON parser is involved: a key is found by its bytes, quotes included.
#pragma once

// A blank is a space or a horizontal tab; line feeds and carriage returns are
// not (intake has turned them into spaces anyway).
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Finds, at or after from, the next occurrence of key (quotes included) that is
// followed, past blanks, by a colon, and returns the first byte of its value,
// past blanks. *resume is set to the byte after the matched key, where a caller
// that rejects the value goes on searching. Returns nullptr when no occurrence
// is left. text is zero-terminated; nothing past its zero byte is read.
const char* key_scan(const char* from, const char* key, const char** resume);
