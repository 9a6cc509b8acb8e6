// The passwords of the built-in accounts: the console password is a setting ("4127" when
// missing), the internal ones a secret of the station made once at the first start.
#include "base/services/loginpasswords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/services/regaccess.h"
#include "platform/files/root.h"
#include "testsupport/process.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(LoginPasswords, ConsolePasswordIsASettingWithItsDefault) {
    EXPECT_EQ(CString(L"4127"), GetInternalLoginPassword(EInternalLogin::Console));
    HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK");
    ASSERT_TRUE(key);
    ASSERT_TRUE(Registry::SetString(key, L"ConsolePassword", L"Opn-5"));
    Registry::CloseKey(key);
    EXPECT_EQ(CString(L"Opn-5"), GetInternalLoginPassword(EInternalLogin::Console));
}

// Two programs starting together make and read one secret, which stays for the next start.
TEST(LoginPasswords, InternalSecretsAreMadeOnceAndKept) {
    const std::string out = StationStateDir() + "/secret.";
    testsupport::Channel go;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        const std::string file = out + std::to_string(i);
        children[i] = testsupport::Fork([&go, file] {
            if (go.Receive() != 'g') return 2;
            std::ofstream(file) << GetInternalLoginPassword(EInternalLogin::Cellular).ToAnsi();
            return 0;
        });
    }
    go.Send('g');
    go.Send('g');
    for (pid_t c : children) ASSERT_EQ(0, testsupport::Reap(c));
    const std::string a = Slurp(out + "0"), b = Slurp(out + "1");
    EXPECT_EQ(a, b);
    ASSERT_EQ(28u, a.size());  // at least 128 bits even when compared without regard to case
    for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_EQ(CString(a.c_str()), GetInternalLoginPassword(EInternalLogin::Cellular));
    EXPECT_NE(CString(L"PKT|573WR2041"), GetInternalLoginPassword(EInternalLogin::Cellular));
    // The Iridium accounts have a secret of their own.
    const CString iridium = GetInternalLoginPassword(EInternalLogin::Iridium);
    EXPECT_EQ(28, iridium.GetLength());
    EXPECT_NE(CString(a.c_str()), iridium);
    // The store is the owner's alone.
    struct stat st {};
    ASSERT_EQ(0, ::stat((StationStateDir() + "/registry").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

}  // namespace
