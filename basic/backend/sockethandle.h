// The socket handle: a TCP or UDP connection opened by a name "host:port[,UDP]", or a
// connection that a Basic socket server accepted and lends to the program (attached: the server
// closes it, the handle never does).
#pragma once
#include <memory>

#include "base/net/socketserver.h"
#include "basic/backend/streamhandle.h"

class BASIC_API TBasicSocketHandle : public TBasicStreamHandle {
public:
    TBasicSocketHandle();
    // Unless attached, closes the connection gracefully.
    ~TBasicSocketHandle() override;

    bool Open(const CString& name, int mode, bool wait) override;
    void Close() override;
    bool Eof() override;
    int Loc() override;
    bool Seek(int type, int value) override;
    int SeekPos() override;
    void Flush() override;
    int ReadB(TData& bytes, int count) override;
    int Write(int& error, const char* bytes, int count) override;
    // Fields up to "," or CR; an empty field sets the flag and leaves its value.
    bool Input(TBasicValue& values, int count) override;
    void WriteFields(int& error, const TBasicValue& values, int count) override;
    void FlushInput() override;
    void SetTimeout(int32_t ms) override;
    // All reads together within one time-out.
    bool WaitFor(const TData& pattern) override;
    bool Timeout() override;
    // A socket option: level a, option b (Windows numbers), value c as a 4-byte integer.
    bool SetPort(int a, int b, int c, int d, int e) override;
    // Takes a connected socket that stays its server's.
    bool Attach(TSocket* socket);

protected:
    int Receive(char* buf, int cap, DWORD ms) override;
    // A lent connection goes back to its server with the number: nothing is read ahead of it.
    int BufferSize() const override { return m_bAttached ? 1 : m_pSocket && m_pSocket->IsUDP() ? 65536 : 4096; }

private:
    std::unique_ptr<TSocketClient> m_pOwn;
    TSocket* m_pSocket;
    bool m_bAttached = false;
};
