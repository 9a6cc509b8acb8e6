// Packet trace texts: the opcode names and the rendering of a packet's fields.
#include <gtest/gtest.h>

#include <string>

#include "base/values/bxpdata.h"
#include "remote/link/packettrace.h"

namespace {

// Bytes of fields as written on the wire: opcode, length (low byte first), body.
std::string FieldBytes(int op, const std::string& body) {
    // Lays out the three-byte header first: the opcode byte, then the body length low byte and
    // high byte. FieldBytes(2, "") is the bytes 2, 0, 0, and a 300-byte body gets the length bytes
    // 0x2C, 0x01. Only two length bytes are written, so a body over 65535 bytes would not get its
    // true length.
    std::string f;
    f += static_cast<char>(op);
    f += static_cast<char>(body.size() & 0xFF);
    f += static_cast<char>(body.size() >> 8);
    return f + body;
}

// The terminating zero counts toward the field length the trace shows. "Mail" with S("hello") is
// rendered with length 6, not 5.
std::string S(const char* text) { return std::string(text) + '\0'; }
// Each int becomes one byte through the char cast, so only its low eight bits are kept.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}
// Four bytes, low byte first: D(9600) gives 0x80, 0x25, 0, 0.
std::string D(uint32_t v) { return B({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }
// Two bytes, low byte first: W(0xFFFF) gives two 0xFF bytes, which the Integer row renders as
// 65535.
std::string W(uint16_t v) { return B({v & 0xFF, v >> 8}); }

// Wraps the raw bytes as packet data and returns the whole-body rendering. The rows show
// successive fields joined by " | ".
std::wstring Decode(const std::string& bytes) {
    TBXPData d;
    d.Set(TData(bytes.data(), static_cast<int>(bytes.size())));
    return DecodePacketBody(d).GetString();
}

TEST(PacketTrace, OpcodeNames) {
    EXPECT_STREQ(L"Ack", GetOpcodeName(0));
    EXPECT_STREQ(L"CurdataReq", GetOpcodeName(2));
    EXPECT_STREQ(L"EOT", GetOpcodeName(16));
    EXPECT_STREQ(L"Data", GetOpcodeName(81));
    EXPECT_STREQ(L"VersionInfo", GetOpcodeName(114));
    EXPECT_STREQ(L"OpSpecialCmd", GetOpcodeName(129));
    EXPECT_STREQ(L"Paste", GetOpcodeName(134));
    EXPECT_STREQ(L"???", GetOpcodeName(135));
    EXPECT_STREQ(L"???", GetOpcodeName(255));
    EXPECT_STREQ(L"???", GetOpcodeName(100000));
}

// Each row gives the bytes of one or more fields and the expected text: the opcode name, the
// length taken from the header, then what the body rule for that opcode picks out. Several rows
// show that a rule may leave parts out, such as Login's password, SendMouse's last two dwords,
// TagInfo's third word, or what follows an empty MailBox string.
TEST(PacketTrace, FieldBodies) {
    const std::string stamp1 = B({126, 3, 14, 9, 5, 7});    // 03/14/2026 09:05:07
    const std::string stamp2 = B({126, 12, 31, 23, 59, 58});  // 12/31/2026 23:59:58
    // 28 bytes, two dwords then 20 zero bytes. The ComCommState row shows that only the second
    // dword (9600) appears in the text.
    const std::string comm = D(28) + D(9600) + std::string(20, '\0');
    const struct {
        const char* name;
        std::string bytes;
        std::wstring text;
    } rows[] = {
        {"empty data", "", L""},
        {"a field of length 0", FieldBytes(2, ""), L"CurdataReq,0"},
        {"Ack of Login", FieldBytes(0, B({35})), L"Ack,1,Login"},
        {"Nak of an unnamed opcode", FieldBytes(1, B({200})), L"Nak,1,???"},
        {"opcode 200: name and length only", FieldBytes(200, "abc"), L"???,3"},
        {"two fields", FieldBytes(0, B({2})) + FieldBytes(16, ""), L"Ack,1,CurdataReq | EOT,0"},
        {"TimeTagReq of 8 bytes", FieldBytes(4, std::string(8, '\1')), L"TimeTagReq,8,Newest Data"},
        {"TimeTagReq of 12 bytes", FieldBytes(4, stamp1 + stamp2),
         L"TimeTagReq,12,03/14/2026 09:05:07,12/31/2026 23:59:58"},
        {"TimeTagReq with value and log name", FieldBytes(4, stamp1 + stamp2 + B({4}) + D(7) + S("data.log")),
         L"TimeTagReq,26,03/14/2026 09:05:07,12/31/2026 23:59:58,Long,7,data.log"},
        {"TimeTag", FieldBytes(5, stamp1 + B({3}) + W(0xFFFF) + B({12})),
         L"TimeTag,10,03/14/2026 09:05:07,Integer,65535,Nil"},
        {"Curdata of two tags", FieldBytes(3, S("T1") + B({1, 0, 8}) + D(0x3FF80000u) + S("T2") + B({2, 1, 11}) + D(0) + B({2, 11}) + D(0x10001)),
         L"Curdata,26,T1,1,0,Real,1.500000,T2,2,1,Alarm,OK,2,Alarm,HA"},
        {"SystemStatus", FieldBytes(10, W(3) + W(65535)), L"SystemStatus,4,3,65535"},
        {"Login shows the user only", FieldBytes(35, S("admin") + S("secret")), L"Login,13,admin"},
        {"Mail", FieldBytes(41, S("hello")), L"Mail,6,hello"},
        {"SetClock", FieldBytes(17, stamp1), L"SetClock,6,03/14/2026 09:05:07"},
        {"TagInfo", FieldBytes(23, std::string("ABCDEFGHIJ") + W(1) + W(2) + W(3) + W(4) + W(5)),
         L"TagInfo,20,ABCDEFGHIJ,1,2,4,5"},
        {"TagInfo with a short name", FieldBytes(23, std::string("AB\0\0\0\0\0\0\0\0", 10) + W(1) + W(2) + W(3) + W(4) + W(5)),
         L"TagInfo,20,AB,1,2,4,5"},
        {"TagData", FieldBytes(24, B({7})), L"TagData,1,Block,7"},
        {"ValueReq", FieldBytes(27, S("V") + B({2, 5, 6})), L"ValueReq,5,V,2,5,6"},
        {"Value", FieldBytes(28, S("V") + B({1, 0, 9}) + S("on")), L"Value,8,V,1,0,String,on"},
        {"DDEPoke", FieldBytes(43, B({1}) + S("a") + B({'x'}) + S("b")), L"DDEPoke,6,1,a,x,b"},
        {"BertStatus", FieldBytes(51, D(1) + D(0xFFFFFFFFu) + D(3)), L"BertStatus,12,1,-1,3"},
        {"SendKey", FieldBytes(60, B({13, 0}) + D(0x1234) + B({0, 0, 0, 0})), L"SendKey,10,13,4660"},
        {"SendMouse", FieldBytes(61, D(1) + D(2) + D(3) + D(4) + D(5)), L"SendMouse,20,1,2,3"},
        {"SocketOpen", FieldBytes(62, D(9) + D(80)), L"SocketOpen,8,9,80"},
        {"SocketClose", FieldBytes(68, D(12)), L"SocketClose,4,12"},
        {"FileReq", FieldBytes(69, S("a.txt") + D(100)), L"FileReq,10,a.txt,100"},
        {"Ping", FieldBytes(74, D(5) + S("p")), L"Ping,6,5,p"},
        {"Rename", FieldBytes(79, S("a") + S("b")), L"Rename,4,a,b"},
        {"GetBXPStat", FieldBytes(105, B({3})), L"GetBXPStat,1,3"},
        {"MailBox", FieldBytes(112, S("one") + S("two") + S("") + S("after")), L"MailBox,15,one,two"},
        {"ComRunHook hides the password", FieldBytes(96, S("user") + S("pw") + S("COM2:")), L"ComRunHook,14,user,********,COM2:"},
        {"ComRunHook without a password", FieldBytes(96, S("user") + S("") + S("COM2:")), L"ComRunHook,12,user,,COM2:"},
        {"ComRunCommand", FieldBytes(104, S("a") + S("b") + S("c")), L"ComRunCommand,6,a,b,c"},
        {"ComCommState: the baud rate", FieldBytes(101, comm), L"ComCommState,28,9600"},
        {"BXPStat", FieldBytes(106, D(1) + D(2) + D(3) + D(4) + D(5) + D(6)), L"BXPStat,24,1,2,3,4,5,6"},
        {"DebugMessage", FieldBytes(108, D(8) + S("line")), L"DebugMessage,9,8,line"},
        {"SendMail", FieldBytes(110, B({2}) + S("to") + S("text")), L"SendMail,9,2,to,text"},
        {"VersionInfo with one string", FieldBytes(114, S("1.2.3")), L"VersionInfo,6,1.2.3"},
        {"VersionInfo with two strings", FieldBytes(114, S("1.2.3") + S("Zavo")), L"VersionInfo,11,1.2.3,Zavo"},
        {"ComRequest", FieldBytes(118, S("a") + S("b") + D(1) + D(2) + D(3) + D(4)), L"ComRequest,20,a,b,1,2,4"},
        {"ComWaitMessage", FieldBytes(119, S("a") + S("b") + D(1) + D(2)), L"ComWaitMessage,12,a,b,1,2"},
        {"ComReply", FieldBytes(120, D(1) + S("a") + S("b") + D(2)), L"ComReply,12,1,a,b,2"},
        {"ScreenDetect", FieldBytes(122, D(3) + B({1})), L"ScreenDetect,5,3,1"},
        {"an opcode without a body rule", FieldBytes(57, "xyz"), L"Screen,3"},
    };
    // SCOPED_TRACE puts the row's name in any failure message, so a failing row among many can be
    // found.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.text, Decode(r.bytes));
    }
}

// Each body is wrapped as a field with opcode 28. Its header is read first so that
// DecodeTypedValue starts at the type byte. The expected texts start with a comma because the
// value is added after earlier items in a trace. A cut-short Long or Real shows only its type
// name.
TEST(PacketTrace, TypedValues) {
    const struct {
        const char* name;
        std::string body;
        std::wstring text;
    } rows[] = {
        {"Boolean", B({0, 1}), L",Boolean,1"},
        {"Char", B({1, 200}), L",Char,200"},
        {"Cardinal", B({2}) + W(40000), L",Cardinal,40000"},
        {"Integer 0xFFFF", B({3}) + W(0xFFFF), L",Integer,65535"},
        {"Long, negative", B({4}) + D(0xFFFFFFFEu), L",Long,-2"},
        {"Address flags", B({5}) + W(0x1234) + W(0x0089), L",Address,H+A"},
        {"Address without flags", B({5}) + W(1) + W(0), L",Address,OK"},
        {"Schedule is not decoded", B({6, 1, 2}), L",Schedule,???"},
        {"Time is not decoded", B({7}), L",Time,???"},
        {"Real 1.5", B({8, 0x00, 0x00, 0xF8, 0x3F}), L",Real,1.500000"},
        {"String", B({9}) + S("abc"), L",String,abc"},
        {"Pointer", B({10}), L",Pointer,???"},
        {"Alarm 0", B({11}) + D(0), L",Alarm,OK"},
        {"Alarm 0x10001", B({11}) + D(0x10001), L",Alarm,HA"},
        {"Alarm, every letter", B({11}) + D(0x3FF), L",Alarm,HLhlTFSCDI"},
        {"Nil", B({12}), L",Nil"},
        {"LogPtr", B({13}), L",LogPtr,???"},
        {"LongStr", B({14}) + S("long"), L",LongStr,long"},
        {"unknown type", B({15, 1, 2, 3}), L",???"},
        {"no type byte", "", L""},
        {"a truncated Long", B({4, 1, 2}), L",Long"},
        {"a truncated Real", B({8, 1}), L",Real"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TBXPData d;
        // Opcode 28 is only a carrier here; the header is consumed before the typed value is read.
        const std::string bytes = FieldBytes(28, r.body);
        d.Set(TData(bytes.data(), static_cast<int>(bytes.size())));
        TProtoOpcode op;
        int len = 0;
        // Moves the read position past the opcode and the two length bytes, onto the type byte.
        ASSERT_TRUE(d.Read(op, len));
        // The "no type byte" row shows that an empty body renders as an empty string, with no
        // leading comma.
        EXPECT_EQ(r.text, std::wstring(DecodeTypedValue(d).GetString()));
    }
}

// Reads stay within their field: what a short field holds is rendered, the next field is still
// found, and the data is left rewound.
TEST(PacketTrace, ReadsStayWithinTheirField) {
    const struct {
        const char* name;
        std::string bytes;
        std::wstring text;
    } rows[] = {
        {"a truncated typed value in Curdata", FieldBytes(3, S("T") + B({1, 0, 4, 1})) + FieldBytes(0, B({2})),
         L"Curdata,6,T,1,0,Long | Ack,1,CurdataReq"},
        {"a string without its terminator", FieldBytes(41, "abc") + FieldBytes(16, ""), L"Mail,3,abc | EOT,0"},
        {"a string that runs into the next field", FieldBytes(35, "ab") + FieldBytes(41, S("x")),
         L"Login,2,ab | Mail,2,x"},
        {"a number cut short", FieldBytes(68, B({1, 2})) + FieldBytes(16, ""), L"SocketClose,2 | EOT,0"},
        {"a length beyond the data", B({41, 50, 0}) + "hi", L"Mail,50,hi"},
        {"a TimeTag with a cut time stamp", FieldBytes(5, B({1, 2, 3})), L"TimeTag,3"},
        {"a ValueReq with a count beyond the field", FieldBytes(27, S("V") + B({9, 1})), L"ValueReq,4,V,9,1"},
        {"a lone header byte", B({41}), L""},
    };
    // In each row, a damaged first field must not stop the next field from rendering. "A length
    // beyond the data" claims 50 bytes but holds only "hi": the header length is shown as 50 and
    // only the two present bytes are used.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TBXPData d;
        d.Set(TData(r.bytes.data(), static_cast<int>(r.bytes.size())));
        EXPECT_EQ(r.text, std::wstring(DecodePacketBody(d).GetString()));
        // Rewound: the first field header reads again from the start.
        TProtoOpcode op;
        int len = 0;
        // Three bytes are the smallest whole header. The lone-header-byte row has one byte, so
        // there is nothing to read again.
        if (r.bytes.size() >= 3) {
            ASSERT_TRUE(d.Read(op, len));
            // Both sides are cast to unsigned char, so opcodes above 127 compare the same way
            // whichever side is signed.
            EXPECT_EQ(static_cast<unsigned char>(r.bytes[0]), static_cast<unsigned char>(op));
        }
    }
}

}  // namespace
