// The disk-file handle: a file of the station's disk opened in one of the four modes, read
// through a buffer kept with the handle.
#pragma once
#include <vector>

#include "basic/backend/filetable.h"
#include "platform/files/files.h"

class BASIC_API TBasicFileHandle : public TBasicHandle {
public:
    TBasicFileHandle() : TBasicHandle(BASIC_HANDLE_FILE) {}
    ~TBasicFileHandle() override;

    bool Open(const CString& name, int mode, bool wait) override;
    void Close() override;
    bool Eof() override;
    int Loc() override;
    bool Seek(int type, int value) override;
    int SeekPos() override;
    void Flush() override;
    int ReadB(TData& bytes, int count) override;
    int Write(int& error, const char* bytes, int count) override;
    // Fields up to "," or LF (CR dropped); an empty field is the Integer 0.
    bool Input(TBasicValue& values, int count) override;
    void WriteFields(int& error, const TBasicValue& values, int count) override;
    // Up to LF (CR dropped); the end of the file ends the line.
    bool LineInput(TData& bytes) override;

private:
    // The next byte, -1 at the end of the file.
    int NextByte();
    // Gives the bytes read ahead back to the file, so that its position is the program's.
    void Settle();

    CFile m_File;
    std::vector<char> m_In;
    size_t m_nInPos = 0;
};
