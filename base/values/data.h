// TData: the byte buffer that packets, file contents and 8-bit texts travel in.
// One pointer wide; copies share one heap block until one of them changes it (copy-on-write
// with an atomic reference count). No terminating byte, no lock of its own: one object must
// not be changed from two threads at once, but copies may live in different threads.
#pragma once
#include <cstdint>

#include "utils_api.h"
#include "platform/text/strings.h"

// Header in front of the data bytes of every block.
struct TDataInfo {
    int32_t nRefs;        // TData objects pointing at this block
    int32_t nDataLength;  // bytes in use
    int32_t nAllocLength; // bytes allocated for data behind the header

    char* data() { return reinterpret_cast<char*>(this + 1); }
};

class UTILS_API TData {
public:
    TData();
    TData(const TData& other);
    TData(TData&& other) noexcept;
    explicit TData(int n);  // n bytes, not initialised
    TData(const void* p, int n);
    TData(const char* s);
    TData(const CString& s);
    TData(char c);
    ~TData();

    TData& operator=(const TData& other);
    TData& operator=(TData&& other) noexcept;
    TData& operator=(const char* s);
    TData& operator=(const CString& s);
    TData& operator=(char c);
    void SetData(const void* p, int n);

    // ---- size ----
    int GetLength() const { return GetInfo()->nDataLength; }
    int GetSize() const { return GetInfo()->nAllocLength; }
    bool IsEmpty() const { return GetLength() == 0; }
    void SetSize(int n);
    void SetLength(int n);
    void Empty();
    void Clean();

    // ---- appending ----
    TData& operator+=(char c);
    TData& operator+=(const TData& other);
    TData& operator+=(const char* s);
    void AddData(const void* p, int n);
    TData operator+(const TData& other) const;
    TData operator+(const char* s) const;

    // ---- access ----
    // Writable: makes the block this object's own with room for byte i; the length stays.
    char& operator[](int i);
    // 0 outside the data.
    char operator[](int i) const;
    // Pointers into a block that other copies may share: write only after SetSize/SetLength.
    char* operator()() const { return m_pData; }
    char* operator()(int i) const { return m_pData + i; }
    operator char*() const { return m_pData; }
    operator const char*() const { return m_pData; }
    operator const void*() const { return m_pData; }
    operator CString() const;

    // ---- editing and searching ----
    int Delete(int index, int count);
    int Find(char c, int start = 0) const;
    int FindStr(TData pattern, int start = 0) const;
    TData Left(int n) const;
    TData Right(int n) const;
    TData Mid(int i) const;
    TData Mid(int i, int n) const;

    // ---- comparing ----
    int Compare(const TData& other) const;
    bool operator==(const TData& o) const;
    bool operator!=(const TData& o) const { return !(*this == o); }
    bool operator<(const TData& o) const { return Compare(o) < 0; }
    bool operator>(const TData& o) const { return Compare(o) > 0; }
    bool operator<=(const TData& o) const { return Compare(o) <= 0; }
    bool operator>=(const TData& o) const { return Compare(o) >= 0; }
    bool operator==(const CString& s) const { return *this == TData(s); }
    bool operator!=(const CString& s) const { return *this != TData(s); }
    bool operator<(const CString& s) const { return *this < TData(s); }
    bool operator>(const CString& s) const { return *this > TData(s); }
    bool operator<=(const CString& s) const { return *this <= TData(s); }
    bool operator>=(const CString& s) const { return *this >= TData(s); }
    bool operator==(const wchar_t* s) const { return *this == TData(CString(s)); }
    bool operator!=(const wchar_t* s) const { return *this != TData(CString(s)); }
    bool operator<(const wchar_t* s) const { return *this < TData(CString(s)); }
    bool operator>(const wchar_t* s) const { return *this > TData(CString(s)); }
    bool operator<=(const wchar_t* s) const { return *this <= TData(CString(s)); }
    bool operator>=(const wchar_t* s) const { return *this >= TData(CString(s)); }

    // Room made for n bytes: (n + 16) / 256 * 256 + 240.
    static int RoomFor(int n);

private:
    void Init();
    void AllocBuffer(int n);
    void Release();
    static void Release(TDataInfo* info);
    void GrowBuffer(int n);
    TDataInfo* GetInfo() const { return reinterpret_cast<TDataInfo*>(m_pData) - 1; }
    bool IsShared() const;
    bool PointsInto(const void* p) const;

    char* m_pData;
};
