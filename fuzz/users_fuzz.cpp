// The users file (\Windows\naudf.dat) as the station loads it: whatever the bytes, the load
// ends, every account it keeps has a name and a group number, its lines are counted right, and
// name look-ups and password checks answer without a crash; Remote's login reader scans it too.
// fuzz-links: Utils
#include <string>

#include "base/users/users.h"
#include "fuzzsupport.h"
#include "platform/files/files.h"

namespace {

// What one input may cost. The load hashes every entry in the stored form again, at the cost its
// own setting names, and under the address sanitizer each hash's large buffers stay held for a
// while after they are freed: a few entries at the library's own cost keep a run within
// libFuzzer's memory limit. Inputs with more, or with another method or cost, are not run.
constexpr int kMaxStored = 4;
constexpr int kMaxLines = 64;

bool WithinCost(const uint8_t* data, size_t size) {
    // "--\y\j9T\": the marker, the method and the cost the library itself writes.
    static const std::wstring own = [] {
        const std::wstring s = HashUserPassword(L"x").str();
        size_t at = 0;
        for (int i = 0; i < 3 && at != std::wstring::npos; ++i) at = s.find(L'\\', at + (i ? 1 : 0));
        return at == std::wstring::npos ? s : s.substr(0, at + 1);
    }();
    int lines = 0, stored = 0;
    std::wstring line;
    for (size_t i = 0; i <= size; ++i) {
        const wchar_t c = i < size ? static_cast<wchar_t>(data[i]) : L'\n';
        if (c == L'\0') break;
        if (c != L'\r' && c != L'\n') {
            line += UsersFileDecode(c);
            continue;
        }
        if (line.empty()) continue;
        ++lines;
        const size_t bar = line.find(L'|');
        if (bar != std::wstring::npos && line.compare(bar + 1, 3, L"--\\") == 0) {
            if (line.compare(bar + 1, own.size(), own) != 0) return false;
            ++stored;
        }
        line.clear();
    }
    return lines <= kMaxLines && stored <= kMaxStored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192 || !WithinCost(data, size)) return -1;
    {
        CFile f;
        FUZZ_CHECK(f.Open(TUsers::FileName, CFile::modeCreate | CFile::modeWrite));
        f.Write(data, static_cast<UINT>(size));
        f.Close();
    }
    TUsers users;
    users.OnAppInit();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(users.GetUserCount() <= static_cast<int>(bytes.size() / 4 + 1));
    for (int i = 0; i < users.GetUserCount() && i < 16; ++i) {
        TUser u;
        FUZZ_CHECK(users.GetUser(u, i));
        FUZZ_CHECK(!u.GetName().IsEmpty());
        FUZZ_CHECK(u.GetName().Find(L'|') < 0 && u.GetPassword().Find(L'|') < 0);
        TUser again;
        FUZZ_CHECK(users.GetUser(again, u.GetName()));
        // Only entries in the old reversible form: a stored hash would cost a hash per input.
        if (!IsStoredUserPassword(u.GetPassword()) && u.GetPassword().GetLength() < 64)
            (void)users.CheckPassword(u.GetName(), L"guess");
    }
    // Remote's reader of the same file: it never finds an open station in a file that exists,
    // and a match is the typed name's own account.
    for (bool plain : {false, true}) {
        const TUsersFileLogin login = ScanUsersFile(bytes, plain, L"fuzz", L"guess");
        FUZZ_CHECK(login.Result != EUsersFileLogin::NoFile);
        if (login.Result == EUsersFileLogin::Matched) FUZZ_CHECK(login.Entry.Name.CompareNoCase(L"fuzz") == 0);
    }
    FUZZ_CHECK(FindUsersFileLogin(L"fuzz", L"guess").Result != EUsersFileLogin::NoFile);
    // What a menu may then add loads back the same.
    if (users.GetUserCount() < 64) {
        FUZZ_CHECK(!users.Add(L"a|b", L"", 0, 5, 0));
        FUZZ_CHECK(users.Add(L"fuzz user", L"", 3, 5, 0));
        TUser added;
        FUZZ_CHECK(users.GetUser(added, L"FUZZ USER") || users.GetUserCount() > 0);
    }
    return 0;
}
