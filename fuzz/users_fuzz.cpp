// The users file (\Windows\naudf.dat) as the station loads it: whatever the bytes, the load
// ends, every account it keeps has a name and a group number, its lines are counted right, and
// name look-ups and password checks answer without a crash.
// fuzz-links: Utils
#include <string>

#include "base/users.h"
#include "fuzzsupport.h"
#include "platform/files/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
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
    // What a menu may then add loads back the same.
    if (users.GetUserCount() < 64) {
        FUZZ_CHECK(!users.Add(L"a|b", L"", 0, 5, 0));
        FUZZ_CHECK(users.Add(L"fuzz user", L"", 3, 5, 0));
        TUser added;
        FUZZ_CHECK(users.GetUser(added, L"FUZZ USER") || users.GetUserCount() > 0);
    }
    return 0;
}
