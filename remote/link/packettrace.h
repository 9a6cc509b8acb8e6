// The readable side of station-protocol packets: the one table of opcode names, and the
// rendering of a packet's fields that every packet trace line carries.
#pragma once
#include "base/values/bxpdata.h"
#include "platform/text/strings.h"

// The highest opcode with a name; every opcode above it is "???".
constexpr int LAST_NAMED_OPCODE = 134;

// The opcode's name ("Ack", "CurdataReq", ...), "???" above 134.
const wchar_t* GetOpcodeName(unsigned int opcode);

// One typed value (a type byte, then the value) from the current field of the data, read from
// the read position: the type's name with its comma, then the value (",Long,-5", ",Alarm,HA").
// Empty when not even the type byte is left in the field. Reads stay within the field.
CString DecodeTypedValue(TBXPData& data);

// A six-byte time stamp (year - 1900, month, day, hour, minute, second) as
// ",MM/DD/YYYY hh:mm:ss".
CString FormatPacketTime(const unsigned char* stamp);

// Every field of the data as "Name,length" and what its body holds, fields joined by " | ".
// The data is rewound before and after, so the caller finds it as it was. A password that a
// field carries is never shown.
CString DecodePacketBody(TBXPData& data);
