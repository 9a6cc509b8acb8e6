/*
 * Implements the Modbus master side. TMBClient builds request PDUs for the read and write
 * functions, sends them with retries through the transport's Send and Recv, and checks each
 * response's function code and size. TMBSerialClient frames a PDU with the device address and a
 * CRC, converts it to ASCII when that protocol is set, opens the port for each request and closes
 * it after a failed send or after waiting for the reply. TMBTcpClient wraps the PDU in an MBAP
 * header with a transaction ID and keeps its connection open between requests. All TCP clients
 * share one LAN manager handle, created by the first instance and closed by the last.
 */
#include "modbus/mbclient.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/net/lanmgr.h"
#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/net/net.h"
#include "platform/kernel/sync.h"
#include "setup/property.h"

namespace {

bool DebugWanted() { return (Report.GetFilter() & REPORT_DEBUG) != 0; }

// Function, 1-based start as the PDU's 0-based address, and a count or value.
TMBPDU Request(unsigned char function, int start, int word) {
    // E.g. Request(3, 1, 10) gives bytes 03 00 00 00 0A, because start 1 is sent as address 0.
    TMBPDU pdu;
    pdu.AddUINT8(function);
    pdu.AddUINT16(static_cast<unsigned short>(start - 1));
    pdu.AddUINT16(static_cast<unsigned short>(word));
    return pdu;
}

}  // namespace

// ---- TMBClient ----

TMBClient::TMBClient() = default;
TMBClient::~TMBClient() = default;

bool TMBClient::Lock(unsigned long ms) { return m_lock.Lock(static_cast<DWORD>(ms)); }

void TMBClient::Unlock() { m_lock.Unlock(); }

bool TMBClient::Check(TMBPDU& response, unsigned char f1, unsigned char f2, int minSize, const wchar_t* badFunction,
                      const wchar_t* badSize) {
    const unsigned char f = response.GetFunction();
    if (f != f1 && f != f2) {
        // An exception response carries the function code with the high bit set and the exception
        // code in byte 1.
        if ((f & 0x80) && response.GetLength() >= 2)
            ProcessException(response.GetUINT8(1));
        else
            Report.Debug(badFunction, GetName());
        return false;
    }
    if (response.GetLength() < minSize) {
        Report.Debug(badSize, GetName());
        return false;
    }
    return true;
}

bool TMBClient::ReadRegisters(int start, int count, unsigned short* values, bool holding) {
    // Function 3 reads holding registers and function 4 reads input registers.
    const unsigned char f = holding ? 3 : 4;
    TMBPDU request = Request(f, start, count), response;
    if (!ProcessCommand(request, response)) return false;
    // A response holds the function code, a byte count and then 2 bytes per register, so 10
    // registers need 22 bytes, with value i at offset 2+2i.
    if (!Check(response, f, f, 2 * count + 2, L"%s: Unexpected function code in response to read registers.",
               L"%s: Unexpected response size to read registers."))
        return false;
    for (int i = 0; i < count; ++i) values[i] = response.GetUINT16(2 + 2 * i);
    return true;
}

bool TMBClient::ReadDiscretes(int start, int count, unsigned char* bits, bool coils) {
    const unsigned char f = coils ? 1 : 2;
    TMBPDU request = Request(f, start, count), response;
    if (!ProcessCommand(request, response)) return false;
    // E.g. 10 discretes take 2 bytes, so the response needs at least 4 bytes; the bits are copied
    // still packed, so bits must hold (count+7)/8 bytes.
    const int bytes = (count + 7) / 8;
    if (!Check(response, f, f, bytes + 2, L"%s: Unexpected function code in response to read discretes.",
               L"%s: Unexpected size of response to read discretes."))
        return false;
    for (int i = 0; i < bytes; ++i) bits[i] = response.GetUINT8(2 + i);
    return true;
}

bool TMBClient::WriteRegisters(int start, int count, unsigned short* values) {
    // One register is written with function 6, which carries the value in the word field; two or
    // more use function 16, followed by the count, the byte count and the values.
    TMBPDU request = Request(count < 2 ? 6 : 16, start, count < 2 ? values[0] : count), response;
    if (count >= 2) {
        request.AddUINT8(static_cast<unsigned char>(2 * count));
        for (int i = 0; i < count; ++i) request.AddUINT16(values[i]);
    }
    if (!ProcessCommand(request, response)) return false;
    // Some slaves answer a single-register write with function 16: either code will do.
    return Check(response, 6, 16, 5, L"%s: Unexpected function code in response to write registers.",
                 L"%s: Unexpected size of response to write registers.");
}

bool TMBClient::WriteCoil(int address, unsigned short value) {
    // Any nonzero value writes 0xFF00 (on); zero writes 0x0000 (off).
    TMBPDU request = Request(5, address, value ? 0xFF00 : 0x0000), response;
    if (!ProcessCommand(request, response)) return false;
    return Check(response, 5, 5, 5, L"%s: Unexpected function code in response to write coil.",
                 L"%s: Unexpected size of response to write coil.");
}

bool TMBClient::WriteCoils(int start, int count, int byteCount, unsigned char* bytes) {
    TMBPDU request = Request(15, start, count), response;
    request.AddUINT8(static_cast<unsigned char>(byteCount));
    request.AddData(bytes, byteCount);
    if (!ProcessCommand(request, response)) return false;
    return Check(response, 15, 15, 5, L"%s: Unexpected function code in response to write coils.",
                 L"%s: Unexpected size of response to write coils.");
}

bool TMBClient::ProcessCommand(TMBPDU& request, TMBPDU& response) {
    bool received = false;
    // m_retries of 0 still makes one attempt, and a failed Send moves on to the next attempt
    // without calling Recv.
    for (int attempt = 0; attempt <= m_retries; ++attempt) {
        if (!Send(request)) continue;
        received = Recv(response);
        if (received) break;
    }
    return received;
}

void TMBClient::ProcessException(unsigned char code) {
    const CString name = GetName();
    switch (code) {
    case 1: Report.Warning(L"%s modbus exception, illegal function", name); break;
    case 2: Report.Warning(L"%s modbus exception, illegal data address", name); break;
    case 3: Report.Warning(L"%s modbus exception, illegal data value", name); break;
    case 4: Report.Warning(L"%s modbus exception, slave device failure", name); break;
    case 5: Report.Warning(L"%s modbus exception, acknowledge", name); break;
    case 6: Report.Warning(L"%s modbus exception, slave device busy", name); break;
    case 8: Report.Warning(L"%s modbus exception, memory parity error", name); break;
    case 10: Report.Warning(L"%s modbus exception, gateway path unavailable", name); break;
    case 11: Report.Warning(L"%s modbus exception, gateway target device failed to respond", name); break;
    default: Report.Warning(L"%s: unknown modbus exception", name); break;
    }
    // The code is kept after it is reported, unknown codes included.
    m_lastException = code;
}

// ---- TMBSerialClient ----

TMBSerialClient::TMBSerialClient() : m_line(false) {}

TMBSerialClient::~TMBSerialClient() { m_line.Close(); }

void TMBSerialClient::LoadSerialSettings(const TPropertyList& properties) {
    TProperty* p = nullptr;
    // Each setting changes only when its property is present; e.g. port 3 becomes "COM3:".
    if (properties.Get(L"Port", p) && p) m_portName.Format(L"COM%d:", static_cast<int>(*p));
    if (properties.Get(L"BaudRate", p) && p) m_settings.baudRate = static_cast<int>(*p);
    if (properties.Get(L"Parity", p) && p) {
        const CString& parity = p->AsCString();
        // Any parity text other than "Even" or "Odd" maps to 0.
        m_settings.parity = parity == L"Even" ? 2 : parity == L"Odd" ? 1 : 0;
    }
    if (properties.Get(L"Protocol", p) && p) m_settings.protocol = p->AsCString() == L"RTU" ? mbRTU : mbASCII;
    if (properties.Get(L"WaitForDSR", p) && p) m_settings.waitForDSR = static_cast<bool>(*p);
    if (properties.Get(L"WaitForCTS", p) && p) m_settings.waitForCTS = static_cast<bool>(*p);
    if (properties.Get(L"RTSPreDataMS", p) && p) m_settings.rtsPreDataMS = static_cast<int>(*p);
    if (properties.Get(L"RTSPostDataMS", p) && p) m_settings.rtsPostDataMS = static_cast<int>(*p);
    if (properties.Get(L"RS485", p) && p) m_settings.rs485 = static_cast<bool>(*p);
}

bool TMBSerialClient::OpenPort() {
    Report.Debug(L"%s: OpenPort()", GetName());
    return m_line.Open(m_portName, m_settings);
}

bool TMBSerialClient::Send(TMBPDU& request) {
    m_adu.Empty();
    m_adu.SetAddress(m_deviceID);
    // The address is kept so that Recv knows whether a reply is expected.
    m_requestAddress = m_deviceID;
    m_adu.AddData(request.Bytes(), request.GetLength());
    // The CRC is added before the ASCII conversion, which works on the whole RTU frame.
    m_adu.AddCRC();
    if (m_settings.protocol == mbASCII) m_adu.ConvertToASCII();
    // The port is opened for each request and closed by Recv after its wait.
    if (!OpenPort()) {
        Report.Warning(L"%s: Failed opening port.", GetName());
        return false;
    }
    const bool ok = m_line.Transmit(m_adu, GetName(), L"sent");
    // Recv does not run after a failed Send, so the port is closed here.
    if (!ok) m_line.Close();
    return ok;
}

bool TMBSerialClient::Recv(TMBPDU& response) {
    // A broadcast has no reply.
    if (m_requestAddress == 0) return true;
    const DWORD begun = GetTickCount();
    bool received = false;
    // Unsigned subtraction keeps the elapsed time correct when the tick counter wraps.
    while (GetTickCount() - begun < m_slaveTimeout) {
        // The input is polled every 10 ms until some bytes arrive.
        if (m_line.Comm().NumberBytesInputBuffer() <= 0) {
            Sleep(10);
            continue;
        }
        TMBSerialADU frame;
        const bool ok = m_settings.protocol == mbRTU ? RecvRTU(frame) : RecvASCII(frame);
        // A frame that fails to read is skipped, and waiting goes on until the timeout.
        if (!ok) continue;
        if (frame.GetAddress() != m_deviceID) {
            Report.Debug(L"%s: ignoring message from slave %d", GetName(), static_cast<int>(frame.GetAddress()));
            continue;
        }
        response.Empty();
        // Dropping the leading address byte and the two trailing CRC bytes leaves the PDU.
        response.AddData(frame.Bytes() + 1, frame.GetLength() - 3);
        received = true;
        break;
    }
    if (!received) Report.Warning(L"%s: timed out waiting for response", GetName());
    m_line.Close();
    return received;
}

bool TMBSerialClient::RecvRTU(TMBSerialADU& adu) {
    const bool ok = m_line.RecvRTU(adu, GetName());
    if (DebugWanted()) Report.Debug(L"%s: received: %s", GetName(), adu.DebugDump());
    return ok;
}

bool TMBSerialClient::RecvASCII(TMBSerialADU& adu) {
    const bool ok = m_line.RecvASCII(adu, GetName());
    if (DebugWanted()) Report.Debug(L"%s: received: %s", GetName(), adu.DebugDump());
    // The frame is converted to RTU form so that Recv handles both protocols alike.
    if (ok) adu.ConvertToRTU();
    return ok;
}

// ---- TMBTcpClient ----

int TMBTcpClient::m_id = 0;
// The instance count and the LAN handle are shared by all TCP clients and are changed only under
// the named semaphore.
int TMBTcpClient::m_iActiveCount = 0;
HANDLE TMBTcpClient::m_hLan = INVALID_HANDLE_VALUE;

TMBTcpClient::TMBTcpClient() {
    m_deviceID = 255;
    m_pSem = new TSemaphore(L"TcpClientSem");
    m_pSem->Lock(INFINITE);
    // The instance number tells apart clients with the same address and port in GetName's
    // "address:port-instance".
    m_instance = m_id++;
    // Only the first live instance creates the LAN handle.
    if (m_iActiveCount++ == 0) m_hLan = LanMgr.CreateHandle(L"Modbus master(s)");
    m_pSem->Unlock();
}

TMBTcpClient::~TMBTcpClient() {
    if (!Closed()) Close(false);
    m_pSem->Lock(INFINITE);
    // The last instance to go closes the handle, and turns the LAN off first only when it holds
    // the LAN on itself.
    if (--m_iActiveCount == 0) {
        if (m_bLanOn) LanMgr.TurnLanOff(m_hLan);
        LanMgr.CloseHandle(m_hLan);
        m_hLan = INVALID_HANDLE_VALUE;
    }
    m_pSem->Unlock();
    delete m_pSem;
}

CString TMBTcpClient::GetName() {
    CString name;
    name.Format(L"%s:%d-%d", m_ipAddress, m_port, m_instance);
    return name;
}

void TMBTcpClient::SetIPAddress(const CString& address) {
    if (address == m_ipAddress) return;
    // A new address or port closes the open connection, so the next Send connects to the new one.
    if (!Closed()) Close(true);
    m_ipAddress = address;
}

void TMBTcpClient::SetIPPort(int port) {
    if (port == m_port) return;
    if (!Closed()) Close(true);
    m_port = port;
}

void TMBTcpClient::SetEnableLAN(bool enable) {
    m_bEnableLAN = enable;
    // m_bLanOn records whether TurnLanOn succeeded, so TurnLanOff is called only when the LAN was
    // turned on.
    if (enable && !m_bLanOn) {
        m_bLanOn = LanMgr.TurnLanOn(m_hLan);
    } else if (!enable && m_bLanOn) {
        LanMgr.TurnLanOff(m_hLan);
        m_bLanOn = false;
    }
}

bool TMBTcpClient::Send(TMBPDU& request) {
    TMBTcpADU adu;
    adu.SetTransID(m_transID);
    adu.SetProtocol(0);
    // The MBAP length counts the unit ID as well as the PDU, hence the +1.
    adu.SetMBAPLength(static_cast<unsigned short>(request.GetLength() + 1));
    adu.SetUnitID(m_deviceID);
    adu.AddData(request.Bytes(), request.GetLength());
    const CString name = GetName();
    Report.Debug(L"%s: In Send()", name);
    bool ok = true;
    // Bytes already waiting belong to earlier replies; they are flushed so they are not read as
    // this request's reply.
    if (!Closed()) {
        const int waiting = GetInputCount(0);
        if (waiting > 0) {
            Report.Debug(L"%s: Flushing input, %d bytes", name, waiting);
            FlushInput();
        }
    }
    if (Closed()) {
        Report.Debug(L"%s: Connecting", name);
        if (Connect(m_ipAddress.c_str(), m_port, TCPSocket) != 0) {
            Report.Debug(L"%s: failed connecting.", name);
            ok = false;
        } else {
            // Keep-alive is switched on, and TCP_NODELAY is set to 0, so small writes may be
            // coalesced.
            int on = 1, off = 0;
            winsock::setsockopt(GetSocket(), WS_SOL_SOCKET, WS_SO_KEEPALIVE, reinterpret_cast<char*>(&on), sizeof on);
            winsock::setsockopt(GetSocket(), WS_IPPROTO_TCP, WS_TCP_NODELAY, reinterpret_cast<char*>(&off),
                                sizeof off);
        }
    }
    if (ok && Write(reinterpret_cast<const char*>(adu.Bytes()), adu.GetLength(), 1000) != adu.GetLength()) {
        Report.Debug(L"%s: failed writing Tcp ADU", name);
        ok = false;
    }
    if (!ok) {
        // A failed connect or write closes the socket so that the next Send reconnects.
        if (GetSocket() != INVALID_SOCKET) Close(false);
        Report.Warning(L"Modbus: failed sending command to %s.", name);
        return false;
    }
    if (DebugWanted()) Report.Debug(L"%s: sent: %s", name, adu.DebugDump());
    return true;
}

void TMBTcpClient::DropBody(unsigned short length) {
    // The MBAP length counts the unit ID, which the header read already took, so length-1 body
    // bytes remain.
    std::vector<char> body(length > 0 ? length - 1u : 0u);
    if (!body.empty()) Read(body.data(), static_cast<int>(body.size()), 1000);
}

bool TMBTcpClient::Recv(TMBPDU& response) {
    const CString name = GetName();
    Report.Debug(L"%s: In Recv()", name);
    const DWORD begun = GetTickCount();
    bool received = false;
    while (GetTickCount() - begun < m_slaveTimeout) {
        char header[TMBTcpADU::kHeaderSize];
        // Each read may wait the full timeout, so the loop can run past m_slaveTimeout.
        const int n = Read(header, sizeof header, static_cast<int>(m_slaveTimeout));
        TMBTcpADU adu(TData(header, std::max(n, 0)));
        if (DebugWanted()) Report.Debug(L"%s: read: %s", name, adu.DebugDump());
        if (n < TMBTcpADU::kHeaderSize) {
            if (Closed()) {
                Report.Debug(L"%s: detected closed socket.", name);
                break;
            }
            Report.Debug(L"%s: read MBAP failed", name);
            continue;
        }
        const unsigned short length = adu.GetMBAPLength();
        // A reply must carry protocol 0 and the current transaction ID.
        if (adu.GetProtocol() != 0 || adu.GetTransID() != m_transID) {
            Report.Debug(L"%s: proto non-zero or trans ID mismatch", name);
            // A late reply to an earlier request: its body goes too, when its header is one.
            if (adu.GetProtocol() == 0 && length >= 2 && length <= 254) DropBody(length);
            continue;
        }
        // The body begins with the function code, and the body becomes the response PDU.
        std::vector<char> body(length > 0 ? length - 1u : 0u);
        const int got = body.empty() ? 0 : Read(body.data(), static_cast<int>(body.size()), 1000);
        if (got == static_cast<int>(body.size())) {
            response.Empty();
            response.AddData(body.data(), got);
            received = true;
            break;
        }
        Report.Debug(L"%s: read body failed", name);
        if (Closed()) {
            Report.Debug(L"%s: detected closed socket.", name);
            break;
        }
    }
    // The transaction ID advances after every Recv, whether it succeeded or not, so a late reply
    // to this request will not match the next one.
    ++m_transID;
    if (!received) Report.Warning(L"Modbus: failed reading response from %s.", name);
    return received;
}
