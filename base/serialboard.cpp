// SCAFFOLD (not to land): stands in for the board library until the board simulator exists.
#include <map>
#include <mutex>

#include "base/serialdevice.h"

namespace serialdevice {

namespace {
std::mutex g_mu;
std::map<DWORD, DWORD>& Power() {
    static std::map<DWORD, DWORD> m;
    return m;
}
}  // namespace

bool GetPortPower(const wchar_t* name, DWORD& state) {
    state = 0;
    DWORD code = DeviceCode(name);
    if (!code) return false;
    std::lock_guard<std::mutex> g(g_mu);
    auto it = Power().find(code);
    state = it == Power().end() ? 4 : it->second;
    return true;
}

bool SetPortPower(DWORD code, DWORD state) {
    std::lock_guard<std::mutex> g(g_mu);
    Power()[code] = state;
    return true;
}

int SetBoardUartMode(HANDLE h, int mode) { return CommSetUartMode(h, mode); }
int ResetBoardWake(HANDLE) { return 1; }

}  // namespace serialdevice

#include "platform/clock.h"
#include "platform/sync.h"
namespace serialdevice {
void MicroWait(LONGLONG us) {
    LARGE_INTEGER a;
    QueryPerformanceCounter(&a);
    for (;;) {
        LARGE_INTEGER b;
        QueryPerformanceCounter(&b);
        if ((b.QuadPart - a.QuadPart) / 1000 >= us) return;
        Sleep(0);
    }
}
}  // namespace serialdevice
