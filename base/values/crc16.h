// CRC-16 with the CCITT polynomial 0x1021, most significant bit first, no reflection and no
// final XOR. The byte enters at the low end of the register after the shift (the augmented
// form): from 0, a message followed by two zero bytes gives its CRC-16/XMODEM.
// The station protocol's packet check is a different CRC (DoCRC16).
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"

// crc = table[crc >> 8] ^ (crc << 8) ^ byte, kept to 16 bits.
UTILS_API void ByteCRC16(unsigned short& crc, unsigned char byte);

// ByteCRC16 over length bytes in order, from the caller's starting value; a length of 0 or
// less leaves crc as it is.
UTILS_API void BlockCRC16(const unsigned char* data, int length, unsigned short& crc);

// From 0, over the low 8 bits of each character of the text.
UTILS_API unsigned short BlockCRC16(const CString& text);
