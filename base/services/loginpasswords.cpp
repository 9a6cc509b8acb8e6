/*
 * Reads a built-in account's password from the registry and, for the internal accounts, makes and
 * stores a random secret when the value is missing. The console account is only read, with its
 * default. The others are read once, then a cross-process mutex is taken and the value read again.
 * A new secret is written only while the mutex is held.
 */
#include "base/services/loginpasswords.h"

#include <sys/random.h>

#include <cerrno>

#include "base/services/regaccess.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"

namespace {

const wchar_t* const kKey = L"SYSTEM\\BRENIK";
// Held across processes while a missing secret is made, so that two programs starting
// together read the same value.
const wchar_t* const kMakeLock = L"InternalLoginPasswords";
// 28 characters of 62: over 128 bits even when compared without regard to case (36 then).
constexpr int kSecretChars = 28;

const wchar_t* ValueName(EInternalLogin account) {
    switch (account) {
    case EInternalLogin::Iridium: return L"IridiumLoginPassword";
    case EInternalLogin::Cellular: return L"CellularLoginPassword";
    // Any other value falls back to the console password's name.
    default: return L"ConsolePassword";
    }
}

bool RandomBytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

CString MakeSecret() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring s;
    while (static_cast<int>(s.size()) < kSecretChars) {
        unsigned char b[32];
        if (!RandomBytes(b, sizeof b)) return CString();
        for (unsigned char c : b)
            if (c < 248 && static_cast<int>(s.size()) < kSecretChars) s += static_cast<wchar_t>(kChars[c % 62]);
    }
    return CString(s.c_str());
}

}  // namespace

CString GetInternalLoginPassword(EInternalLogin account) {
    const wchar_t* name = ValueName(account);
    if (account == EInternalLogin::Console) return Registry::GetString(HKEY_LOCAL_MACHINE, kKey, name, L"4127");
    CString value = Registry::GetString(HKEY_LOCAL_MACHINE, kKey, name, L"");
    if (!value.IsEmpty()) return value;
    platform::UniqueHandle lock(CreateMutex(nullptr, FALSE, kMakeLock));
    // Waits at most 60 seconds; on time-out or failure the value is only read, never made.
    const DWORD got = lock ? WaitForSingleObject(lock.get(), 60000) : WAIT_FAILED;
    const bool held = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0;
    // Read again under the mutex: another program may have stored the secret while this one
    // waited.
    value = Registry::GetString(HKEY_LOCAL_MACHINE, kKey, name, L"");
    if (value.IsEmpty() && held) {
        const CString secret = MakeSecret();
        HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, kKey);
        if (key && !secret.IsEmpty() && Registry::SetString(key, name, secret.GetString())) {
            // Flushes the key so the stored secret reaches the registry store at once.
            RegFlushKey(key);
            value = secret;
        }
        if (key) Registry::CloseKey(key);
    }
    if (held) ReleaseMutex(lock.get());
    // Without a secret no internal login can succeed: an empty password is never accepted.
    return value;
}
