// Text helpers shared by the commands of the text command line: table cells with the decimal
// point in a fixed column, and the name filter typed after a command (sensor and tag names,
// TEMP:2 for one value of a tag, TEMP:2-3 for several).
#pragma once
#include <vector>

#include "platform/text/strings.h"

// The name padded to the width, then the value so that its decimal point falls in column
// width + 6 (a whole number ends just before it); values are cut after three decimals. Every cell
// of a name no longer than the width and a value of at most six digits before the point is
// width + 10 characters long.
CString AlignValue(const CString& name, const CString& value, int width);

// The words of a command's argument up to its options (the first "/" outside double quotes).
// Words are separated by spaces; a word that begins with a double quote runs to the next one and
// may hold spaces and "/". Empty quoted words are left out.
std::vector<CString> SplitNameWords(const CString& argument);
// Where the options of the argument begin: its first "/" outside double quotes (else its length).
int FindOptions(const CString& argument);

// The name filter: each word of the argument (in capitals) between two characters of code 1.
CString BuildNamePatterns(const CString& argument);
// True when the patterns are empty or name the name (any case).
bool MatchNamePattern(const CString& patterns, const CString& name);
// A tag of n values: true when the patterns are empty or name the tag; first and last give the
// indexes (from 0) to list: all of them for the bare name, i-1 for NAME:i and i-1 .. k-1 for
// NAME:i-k. Indexes are kept within the tag's values; a range outside them does not match.
bool MatchTagPattern(const CString& patterns, const CString& tagName, int n, int& first, int& last);
