// Calls into the native routines of libraries that Basic programs declare (DECLARE ... LIB),
// through libffi on the platform's own calling convention.
//
// Arguments, in order, by kind:
//   Integer     an int32_t
//   Double      a double
//   String      a const char16_t*: a zero-terminated UTF-16 copy of its text (each byte widened
//               as Basic widens: 0x80..0xFF as U+FF80..U+FFFF), alive until the call returns
//   Reference   a TBasicValue* of the value referred to (the end of the chain)
//   any other   nothing is passed
// The result by the routine's result kind: 0 an int32_t (Integer), 1 a double (Double), 2 a
// const char16_t* to zero-terminated text that the library keeps (copied into a String), any
// other kind nothing (a SUB; Integer 0).
//
// A TBasicValue seen by a library through a Reference is 16 bytes: the kind byte at offset 0
// (0 Integer, 1 Double, 2 String, 3 Array, 4 Reference, 5 Object, 6 Time, 7 TimeSpan) and the
// payload at offset 8: an int32_t for an Integer, a double for a Double, an int64_t of
// milliseconds for a Time (since 1601) or a TimeSpan; the payloads of the other kinds are
// pointers to objects of the library that a native routine must not touch. A routine may
// read an Integer or a Double there and may write a new int32_t into an Integer or a new double
// into a Double; it must not change the kind byte.
#pragma once
#include "basic_api.h"
#include "basic/backend/value.h"

// Calls function with the elements of the argument array (none when it is no array).
BASIC_API TBasicValue CallNativeFunction(void* function, const TBasicValue& arguments, int resultKind);
