// One message on the I2C bus to the I/O modules, its result codes and its layout on the wire.
//
// A frame as the board library writes it: To, Retries (attempts left), length (low, high),
// OpCode, From (always the logger, 2), the data, a checksum (low byte first: the two's
// complement of the 16-bit sum of the bytes before it) and the stamp (low byte first).
// A received message has the same header in a buffer of 256 bytes, so at most 250 data bytes.
#pragma once
#include <cstdint>

#include "i2c_api.h"
#include "platform/kernel/types.h"

// The result of every transfer.
enum I2CCODE : int32_t {
    I2C_OK = 0,
    I2C_NAK = 1,
    I2C_TIMEOUT = 2,
    I2C_LOSTARBITRATION = 3,
    I2C_OVERFLOW = 4,
    I2C_BUSERROR = 5,
    I2C_RXERROR = 6,
    I2C_SLAVETX = 7,
    I2C_CHECKSUM = 8,
    I2C_STOP = 9,
    I2C_BUSBUSY = 10,
    I2C_RESTART = 11,
    I2C_BADCHAN = 12,     // a driver was given an invalid channel; nothing was sent
    I2C_WAITFAILED = 15,  // the wait for the transmit thread failed
};

// Short texts of the codes 0 to 12, indexed by code; the status screens index it directly.
constexpr int I2C_CODE_STRINGS = 13;
extern I2C_API const LPCTSTR I2CErrorStrings[I2C_CODE_STRINGS];

// Bus addresses.
constexpr unsigned char I2C_LOGGER_ADDRESS = 2;
constexpr unsigned char I2C_NEW_DEVICE_ADDRESS = 254;  // a module not yet given an address

// Opcodes the bus manager itself deals in; a reply carries its request's opcode | 0x40.
constexpr unsigned char I2C_REPLY_BIT = 0x40;
constexpr unsigned char I2C_OP_CHANGEADDRESS = 4;
constexpr unsigned char I2C_OP_UPGRADE = 36;
constexpr unsigned char I2C_OP_EVENT = 0x90;               // digital module events
constexpr unsigned char I2C_OP_ANNOUNCE = 0x91;            // a module announcing itself from 254
constexpr unsigned char I2C_OP_CONVERSIONFAILURE = 0x93;   // analog module conversion failure
constexpr unsigned char I2C_OP_KEY = 0x6E;                 // display module key

constexpr int I2C_MAX_DATA = 250;
constexpr int I2C_DEFAULT_RETRIES = 25;

// The trace name of an opcode: "RUN", "REPLY-RUN", "ANNOUNCE", "NA".
I2C_API LPCTSTR I2COpcodeName(unsigned char opcode);

class I2C_API I2CMSG {
public:
    // Every field 0, Retries 25, no data.
    I2CMSG();
    // A new message: the tick count now, a copy of the data, stamp = ticks / 10, Retries 25.
    I2CMSG(unsigned char to, unsigned char from, unsigned char opCode, const void* pData, int length);
    // Deep copies of everything but the link, which is cleared.
    I2CMSG(const I2CMSG& other);
    I2CMSG& operator=(const I2CMSG& other);
    ~I2CMSG();

    // Replaces the data with a copy of length bytes.
    void SetData(const void* pData, int length);

    // The frame the board library writes: 6 + len + 4 bytes into frame; answers the size.
    // From goes out as given (the bus manager sets it to its own address first).
    size_t Layout(unsigned char* frame, size_t size) const;
    // A message from a receive buffer in the same header layout. False for a buffer shorter than
    // its header or whose length field claims more than 250 bytes or more than the buffer holds.
    bool FromReceived(const unsigned char* buffer, size_t size);

    // The order of these fields is what the Basic interpreter relies on.
    uint32_t tick;          // tick count (ms) when built by the five-argument constructor
    unsigned char* data;    // len bytes owned by the message; null when empty
    uint16_t len;
    uint16_t stamp;         // tick count / 10 at construction; travels after the checksum
    unsigned char To;
    unsigned char From;
    unsigned char Retries;  // attempts allowed; on the wire, the attempts still left
    unsigned char OpCode;
    I2CCODE result;         // outcome of the last write of this message; 0 when received
    I2CMSG* link;           // next in a queue of the bus manager; never copied
    int32_t queueRetries;   // tries left for a queued announcement
};
