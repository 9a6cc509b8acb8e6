// TMBTransfer: the slave's user-defined function 65, file and log transfer over the same link as
// the registers. Requests and replies are 8-bit texts of comma-separated fields in the PDU's data;
// a reply starts with the request's two letters and "R", then a status code:
//
//   GF,file,offset,count       "GFR,0,size,offset,count," and the bytes (or the text) of a
//                              file, a folder listing or a generated text ("curdata.txt",
//                              "status.txt", "sensors.txt"); count "*" means the rest
//   SF,file,offset,count,data  stores count bytes at offset (offset 0 creates or empties the
//                              file): "SFR,0,offset,count"
//   GL,log,time,offset,count   entries of a data log from the first at or after the time, moved
//                              by offset entries, each as its length, a comma and its line:
//                              "GLR,0,offset," and the entries
//
// Status codes: 0 done, 1 no such file or log, 2 offset outside the file or text, 3 the file
// could not be positioned or written, 4 the offset would leave a gap (or is negative), 5 the file
// could not be opened or created, 6 no such log entry, 7 a malformed request.
//
// A file field without a leading backslash lies in "\Flash Disk\". A reply carries at most
// 65,536 characters of content and never more than its transport carries: a serial PDU of 253
// bytes, a TCP PDU of 65,534 (the MBAP length counts the unit too); the reply states what it
// carries, and the master asks on from there.
//
// Nothing is kept between requests: each opens and closes its file or its log cursor.
#pragma once
#include "modbus/mbdata.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

class MODBUS_API TMBTransfer {
public:
    static constexpr int kMaxContent = 65536;
    static constexpr int kMaxSerialPdu = 253;
    static constexpr int kMaxTcpPdu = 65534;

    // The reply holds the function code on entry; maxPdu bounds the whole reply PDU.
    static void GetFile(const CString& text, TMBPDU& reply, int maxPdu);
    static void SetFile(const unsigned char* bytes, int count, TMBPDU& reply);
    static void GetLog(const CString& text, TMBPDU& reply, int maxPdu);

    // The text as 8-bit characters after the reply's bytes; a Debug line when Debug is wanted.
    static void AppendReply(TMBPDU& reply, const CString& text);
};
