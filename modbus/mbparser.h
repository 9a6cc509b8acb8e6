// TMBParser: the slave's request handling. Each request PDU becomes exactly one response PDU:
// functions 1-6, 15 and 16 over the register map (mbTags), over the reserved holding registers
// 1001-1099 (clock, recording, reboot, the parser word) and over the log access registers
// 2001-2011 (TMBPentar), function 65 for the file and log transfer (TMBTransfer). Every other
// function is answered with exception 1.
//
// Deliberate differences from the Modbus application protocol: a request of the wrong length
// gets exception 1, not 3; exception 6 means the register map could not be locked.
//
// Several servlets may be inside one parser at once: all register work runs under the register
// map's lock; the log access guards its own state, and the transfer keeps none.
#pragma once
#include <atomic>

#include "modbus/mbdata.h"
#include "modbus/mbpentar.h"
#include "modbus/mbtransfer.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

class MODBUS_API TMBParser final {
public:
    // Reserved holding registers.
    static constexpr int kFirstReserved = 1001;
    static constexpr int kLastReserved = 1099;
    static constexpr int kHourRegister = 1001;
    static constexpr int kRecordingRegister = 1007;
    static constexpr int kRebootRegister = 1008;
    static constexpr int kParserWordRegister = 1009;

    TMBParser();
    virtual ~TMBParser();
    TMBParser(const TMBParser&) = delete;
    TMBParser& operator=(const TMBParser&) = delete;

    // Answers one request; false when its function is not supported (the response is then
    // exception 1).
    virtual bool Parse(const TMBPDU& request, TMBPDU& response);

    // Names the log access state file "\Flash Disk\MBPentar<id>.dat" and reads its state.
    void SetLogStateID(const CString& id);
    const CString& GetLogStatePath() const { return m_logStatePath; }
    TMBPentar& GetLogAccess() { return m_LogAccess; }

    // The largest reply PDU the server's transport carries (a serial line's unless set).
    void SetReplyLimit(int maxPdu) { m_nMaxReplyPdu = maxPdu; }
    int GetReplyLimit() const { return m_nMaxReplyPdu; }

    // Holding register 1009.
    unsigned short GetParserWord() const { return m_word.load(); }
    void SetParserWord(unsigned short word) { m_word.store(word); }
    // A serial slave's parser word is its line protocol: only 0 (RTU) and 1 (ASCII) are taken.
    void SetProtocolWord(bool protocol) { m_bProtocolWord = protocol; }

protected:
    // Register types are positions in g_siRegisterTypes; registers are 1-based.
    virtual void ReadDiscreteStatus(const TMBPDU& request, TMBPDU& response, int registerType);
    virtual void ReadRegisters(const TMBPDU& request, TMBPDU& response, int registerType);
    virtual void WriteSingleCoil(const TMBPDU& request, TMBPDU& response);
    virtual void WriteSingleRegister(const TMBPDU& request, TMBPDU& response);
    virtual void WriteMultipleCoils(const TMBPDU& request, TMBPDU& response);
    virtual void WriteMultipleRegisters(const TMBPDU& request, TMBPDU& response);
    virtual void HandleUserDefinedCode(const TMBPDU& request, TMBPDU& response);

    virtual bool IsReservedRegister(int reg, int registerType) {
        return registerType == 3 && reg >= kFirstReserved && reg <= kLastReserved;
    }
    virtual bool ReadReservedRegister(int reg, unsigned short& value);
    // The values of a run of registers, none reserved; else the exception code (2 unmapped)
    // with the register that failed.
    virtual int ReadRegisterRun(int first, int count, int registerType, unsigned short* values, int& failed);
    // 0 when done, else the exception code: 2 for a register that takes no write, 3 for a
    // value it refuses.
    virtual int WriteReservedRegister(int reg, unsigned short value);
    virtual int WriteRegister(int reg, bool more, unsigned short value, unsigned request);

    // The response becomes the request's function with bit 7 set, and the code.
    void Exception(const TMBPDU& request, TMBPDU& response, unsigned char code);
    void SizeFault(const TMBPDU& request, TMBPDU& response);
    void ValueFault(const TMBPDU& request, TMBPDU& response);
    void Busy(const TMBPDU& request, TMBPDU& response);
    void AddressFault(const TMBPDU& request, TMBPDU& response, int reg, int registerType);
    // A fault code of a register operation as its exception.
    void Fault(const TMBPDU& request, TMBPDU& response, int code, int reg, int registerType);

private:
    // One field of the station's local time replaced; false when the platform refuses the date.
    bool SetClockField(int reg, unsigned short value);

    std::atomic<unsigned short> m_word{0};
    bool m_bProtocolWord = false;
    CString m_logStatePath;
    int m_nMaxReplyPdu = TMBTransfer::kMaxSerialPdu;
    TMBPentar m_LogAccess;
};
