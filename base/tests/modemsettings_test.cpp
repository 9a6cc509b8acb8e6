// The modem's registry entries and the APN command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/net/rasdial.h"
#include "base/services/regaccess.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "printers.h"

namespace {

CString Value(const wchar_t* key, const wchar_t* name) {
    return Registry::GetString(HKEY_LOCAL_MACHINE, key, name, L"<none>");
}

// The store's file is replaced by every write.
struct StoreFile {
    // Together the inode and modification time identify one version of the store file; equal
    // snapshots mean no write happened between them.
    ino_t ino;
    timespec mtime;
    static StoreFile Now() {
        struct stat st {};
        // A failed stat is reported as a test failure but still yields the zeroed fields.
        EXPECT_EQ(0, ::stat(StatePath("registry").c_str(), &st));
        return StoreFile{st.st_ino, st.st_mtim};
    }
    bool operator==(const StoreFile& o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

TEST(ModemSettings, ApnCommand) {
    // An empty APN still produces the full command, with an empty quoted field.
    EXPECT_EQ(L"+CGDCONT=1,\"IP\",\"\",\"0.0.0.0\",0,0", TRasDial::CreateAPNDialString(L""));
    EXPECT_EQ(L"+CGDCONT=1,\"IP\",\"internet.example\",\"0.0.0.0\",0,0",
              TRasDial::CreateAPNDialString(L"internet.example"));
}

TEST(ModemSettings, MissingEntryNeedsARestartAndIsThenCreated) {
    TRasDial ras;
    // Without a modem entry for the port the check fails and flags a restart.
    EXPECT_FALSE(ras.VerifyCustomDialString(L"COM2:", L"+CGDCONT=1", L"E0", true));
    EXPECT_TRUE(ras.NeedRestart());
    // The port is given in lower case but stored as "COM2:", and the entry and its friendly name
    // are built from it.
    ASSERT_TRUE(Ras_CreateAPNSettings(&ras, L"com2:", L"apn", L"E0", 1));
    const wchar_t* key = L"ExtModems\\PPP-COM2";
    EXPECT_EQ(L"COM2:", Value(key, L"Port"));
    EXPECT_EQ(L"PPP-COM2", Value(key, L"FriendlyName"));
    EXPECT_EQ(1u, Registry::GetDWORD(HKEY_LOCAL_MACHINE, key, L"DeviceType", 0));
    // The init strings run in numbered order: a bare AT, then the second command, then the APN
    // command, each with the AT prefix and "<cr>".
    EXPECT_EQ(L"AT<cr>", Value(L"ExtModems\\PPP-COM2\\Init", L"1"));
    EXPECT_EQ(L"ATE0<cr>", Value(L"ExtModems\\PPP-COM2\\Init", L"2"));
    EXPECT_EQ(L"AT+CGDCONT=1,\"IP\",\"apn\",\"0.0.0.0\",0,0<cr>", Value(L"ExtModems\\PPP-COM2\\Init", L"3"));
    EXPECT_EQ(L"", Value(L"ExtModems\\PPP-COM2\\Settings", L"Pulse"));
    EXPECT_EQ(L"ATH<cr>", Value(L"ExtModems\\PPP-COM2\\Settings", L"Reset"));
    const wchar_t* common = L"Drivers\\Unimodem\\Settings";
    // The blind-dial values live in the shared driver key rather than in the port's own key.
    EXPECT_EQ(L"X4", Value(common, L"Blind_Off"));
    EXPECT_EQ(L"X3", Value(common, L"Blind_On"));
    EXPECT_EQ(L"ATS7=<#><cr>", Value(common, L"CallSetupFailTimeout"));
    EXPECT_EQ(L"ATZ<cr>", Value(common, L"Reset"));
    EXPECT_TRUE(ras.NeedRestart());  // only a successful dial clears it
}

TEST(ModemSettings, UnchangedCommandsRewriteNothing) {
    TRasDial ras;
    ASSERT_TRUE(ras.CreateModemSettings(L"COM5:", L"S0=0", L"E0", false));
    const StoreFile before = StoreFile::Now();
    // Matching commands leave the store file untouched and need no restart.
    EXPECT_TRUE(ras.VerifyCustomDialString(L"COM5:", L"S0=0", L"E0", false));
    EXPECT_TRUE(before == StoreFile::Now());
    EXPECT_FALSE(ras.NeedRestart());
    // A changed command and the blind setting are brought in line.
    EXPECT_TRUE(ras.VerifyCustomDialString(L"COM5:", L"S0=0", L"E1", true));
    EXPECT_EQ(L"ATE1<cr>", Value(L"ExtModems\\PPP-COM5\\Init", L"2"));
    EXPECT_EQ(L"X3", Value(L"Drivers\\Unimodem\\Settings", L"Blind_On"));
    // A missing command value needs a restart; the other is still checked.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValue(Registry::OpenKey(HKEY_LOCAL_MACHINE, L"ExtModems\\PPP-COM5\\Init"), L"3"));
    // The check fails because value 3 is gone, yet value 2 is still rewritten to the new E0
    // command.
    EXPECT_FALSE(ras.VerifyCustomDialString(L"COM5:", L"S0=0", L"E0", true));
    EXPECT_TRUE(ras.NeedRestart());
    EXPECT_EQ(L"ATE0<cr>", Value(L"ExtModems\\PPP-COM5\\Init", L"2"));
}

TEST(ModemSettings, MissingDriverValueFailsAndOverLongCommandsAreRefused) {
    TRasDial ras;
    ASSERT_EQ(ERROR_SUCCESS,
              RegDeleteValue(Registry::OpenKey(HKEY_LOCAL_MACHINE, L"Drivers\\Unimodem\\Settings"), L"Reset"));
    // Creating settings fails when the shared driver's Reset value is absent.
    EXPECT_FALSE(ras.CreateModemSettings(L"COM6:", L"", L"E0", false));
    const std::wstring tooLong(Registry::MAX_STRING_CHARS, L'Z');
    EXPECT_FALSE(ras.CreateModemSettings(L"COM7:", tooLong.c_str(), L"E0", false));
    // The refused command leaves no key for its port behind.
    EXPECT_EQ(nullptr, Registry::OpenKey(HKEY_LOCAL_MACHINE, L"ExtModems\\PPP-COM7"));
}

TEST(ModemSettings, CleaningAPortWithoutEntriesChangesNothing) {
    TRasDial ras;
    ASSERT_TRUE(ras.CreateModemSettings(L"COM4:", L"", L"E0", false));
    const std::string before = RegistryExportText();
    // A port with no entries returns 623, the code RasGetEntryProperties gives below for a missing
    // entry, and the exported registry text stays the same.
    EXPECT_EQ(623u, ras.CleanSettings(L"COM8:"));
    EXPECT_EQ(before, RegistryExportText());
    // With both entries, both go.
    RASENTRY e;
    e.deviceName = L"PPP-COM4";
    ASSERT_EQ(0u, RasSetEntryProperties(L"RAS-COM4", e, RASDEVCONFIG{}));
    // Cleaning a port that has both a modem key and a phone-book entry succeeds and removes both.
    EXPECT_EQ(0u, Ras_CleanSettings(&ras, L"COM4:"));
    EXPECT_EQ(nullptr, Registry::OpenKey(HKEY_LOCAL_MACHINE, L"ExtModems\\PPP-COM4"));
    RASDEVCONFIG d;
    EXPECT_EQ(623u, RasGetEntryProperties(L"RAS-COM4", e, d));
}

TEST(ModemSettings, PhoneBookEntryNamesStayInTheBook) {
    RASENTRY e;
    // Entry names that climb out of the phone book, or are empty, are rejected as invalid
    // parameters.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RasSetEntryProperties(L"..\\..\\SYSTEM", e, RASDEVCONFIG{}));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RasSetEntryProperties(L"", e, RASDEVCONFIG{}));
    // A name containing a path separator is treated as a missing entry when deleting.
    EXPECT_EQ(623u, RasDeleteEntry(L"RAS-COM1\\x"));
}

}  // namespace
