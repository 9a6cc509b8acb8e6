// Basic's readers of what the remote communications program and other stations answer: the BXP
// statistics and the mailbox of a port, and the Value fields of a peer station's reply. Every
// field is read through the bounded reads of TBXPData, so a short or damaged reply ends in an
// error code, never in a read past its end.
#pragma once
#include "basic_api.h"
#include "basic/backend/value.h"

class TBXPData;

// The reply to GetBXPStat: when its first field is BXPStat, elements 0..5 of result (made an
// Array when it is none) become the six counters a, b, c, d, d + e, f. 0, or 30 for a BXPStat
// field shorter than six 32-bit counters.
BASIC_API int BasicReadBXPStat(TBXPData& reply, TBasicValue& result);

// The reply to GetMailBox: its first field must be MailBox; its zero-terminated texts, up to
// the first empty one, become the elements of mail (an Array). 0, or 30 for another first field
// or a text without its zero within the field (mail keeps the texts before it).
BASIC_API int BasicReadMailBox(TBXPData& reply, TBasicValue& mail);

// The reply to a ValueReq: its fields in order, each Value field the tag name, a count byte and
// per value an index byte and a typed value. The first value becomes result itself; from the
// second on, result is an Array of the values. A field other than Value ends the reading with
// 36 for BadPassword or PleaseLogin and 42 for any other; a value that cannot be read gives 42,
// a value of no type (12) 24. The values read before an error stay in result. count: the
// values read.
BASIC_API int BasicReadValueReply(TBXPData& reply, TBasicValue& result, int& count);
