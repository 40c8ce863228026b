#ifndef BRENQUIL_NETSTATLINE_H
#define BRENQUIL_NETSTATLINE_H

// The line parser of the text tables: one line of text into a row.

#include "linux/NetStatRows.h"

// Parses one table line (NUL-terminated) into row, which the caller has
// zero-filled; version 4 or 6 selects the line's layout. Returns the number
// of stored conversions, as the C library's scanf family would for the
// table's template: 8 for a complete IPv4 line, 14 for an IPv6 one.
int parseInfoNetLine(const char* line, int version, InfoNet* row);

#endif
