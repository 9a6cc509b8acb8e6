// The station's user accounts (the global `Users`), kept in the users file, and who is logged in:
// the one front-panel user and the logins on every port.
//
// Users file "\Windows\naudf.dat": one account a line, "name|password|group|time-out|rights"
// (rights may be missing), each line passed through the file's character substitution
// (UsersFileEncode below) before it is written and back after it is read. Passwords are kept in
// a one-way form (see TUsers::CheckPassword); "#" stands for an empty password.
#pragma once
#include "utils_api.h"
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/services/locks.h"
#include "base/values/mapstringtoptr.h"
#include "base/values/ttime.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// -1 no group (a new account); 0 Retrieval; 1 Setup; 2 to 21 the custom groups.
using TUserGroup = int;

constexpr int USER_GROUP_COUNT = 22;
constexpr int USER_GROUP_NAME_SIZE = 32;  // 31 characters and the terminator
// "Retrieval", "Setup", then the custom groups' names (empty until one is registered).
extern UTILS_API wchar_t szUserGroups[USER_GROUP_COUNT][USER_GROUP_NAME_SIZE];

// The last remote login, kept here by the main program (this library neither reads nor
// writes them). The station protocol's connections write them and the front panel reads them:
// both under RemoteLoginLock.
extern UTILS_API CString RemoteUserName;
extern UTILS_API CString RemotePassword;
extern UTILS_API DWORD RemoteLoginTime;  // ms since boot at that login; 0: none
extern UTILS_API TCriticalSection RemoteLoginLock;

// The users file's substitution of the characters '#' to 'z' (all others stay): the one
// table of the station, shared with the remote communications program. Character c of the
// range becomes '#' + (27 * (c - '#') + 41) mod 88; decoding multiplies by 75, the inverse
// of 27 modulo 88. No character maps to itself.
UTILS_API wchar_t UsersFileEncode(wchar_t c);
UTILS_API wchar_t UsersFileDecode(wchar_t c);
UTILS_API void UsersFileEncode(CString& line);
UTILS_API void UsersFileDecode(CString& line);

class UTILS_API TUser {
public:
    TUser() = default;
    explicit TUser(const CString& name) : m_Name(name) {}
    TUser(const CString& name, const CString& password) : m_Name(name), m_Password(password) {}
    TUser(const CString& name, const CString& password, TUserGroup group)
        : m_Name(name), m_Password(password), m_Group(group) {}
    TUser(const CString& name, const CString& password, TUserGroup group, DWORD timeout)
        : m_Name(name), m_Password(password), m_Group(group), m_Timeout(timeout) {}
    TUser(const CString& name, const CString& password, TUserGroup group, DWORD timeout, DWORD rights)
        : m_Name(name), m_Password(password), m_Group(group), m_Timeout(timeout), m_Rights(rights) {}
    virtual ~TUser() = default;
    TUser(const TUser&) = default;
    TUser& operator=(const TUser&) = default;

    void Init() { *this = TUser(); }

    const CString& GetName() const { return m_Name; }
    // The password as stored: the one-way form, or empty for none.
    const CString& GetPassword() const { return m_Password; }
    TUserGroup GetUserGroup() const { return m_Group; }
    DWORD GetTimeoutInterval() const { return m_Timeout; }
    DWORD GetAccessRights() const { return m_Rights; }
    bool IsLoggedIn() const { return m_bLoggedIn; }
    int GetLoginCount() const { return m_nLoginCount; }
    // Custom groups 2 to 11 count as Retrieval (0), 12 and above as Setup (1).
    TUserGroup GetEffectiveUserGroup() const { return EffectiveGroup(m_Group); }
    static TUserGroup EffectiveGroup(TUserGroup g) { return g < 2 ? g : g < 12 ? 0 : 1; }

private:
    friend class TUsers;
    CString m_Name;
    CString m_Password;
    TUserGroup m_Group = -1;
    DWORD m_Timeout = 5;
    DWORD m_Rights = 0;
    bool m_bLoggedIn = false;
    int m_nLoginCount = 0;
};

class UTILS_API TLoginPort {
public:
    TLoginPort(const CString& user, const CString& port)
        : m_User(user), m_Port(port), m_LoginTime(TTime::GetCurrentTime()) {}
    virtual ~TLoginPort() = default;

    CString m_User;
    CString m_Port;
    TTime m_LoginTime;
};

// The accounts, the filter, the changed mark and the front-panel user are read and changed on
// several threads (the users menus, the station protocol's connections, the custom groups' calls):
// each operation holds the list lock for its own moment only and hands out copies, never an
// account of the list. Never held across a report line, a hook or a file save. A login on a port
// takes the logins' lock first and the list lock inside it, never the other way round.
class UTILS_API TUsers {
public:
    TUsers();
    virtual ~TUsers();
    TUsers(const TUsers&) = delete;
    TUsers& operator=(const TUsers&) = delete;

    // Loads the accounts from the users file (the older plain file when the users file is
    // missing, which is then converted).
    void OnAppInit();
    // Saves a changed list, then forgets every account.
    void OnAppExit();
    // Replaces the users file with the list (the file is deleted when there are no accounts).
    // On any failure the old file stays whole, the list stays marked changed and the answer is
    // false.
    bool Commit();

    // Refused when the name or password is not valid or the group is not 0 to 21. A password
    // given in its complete stored form is kept; any other is stored in the one-way form.
    bool Add(const TUser& user);
    bool Add(const CString& name, const CString& password, TUserGroup group, DWORD timeout, DWORD rights);
    // The first account of exactly that name.
    bool Remove(const CString& name);
    // The first account of exactly the old name takes the values; refused as Add refuses.
    bool UpdateUser(const CString& oldName, const CString& newName, const CString& password, TUserGroup group,
                    DWORD timeout, DWORD rights);

    // Names compare without regard to case.
    bool GetUser(TUser& user, const CString& name) const;
    bool GetUserFiltered(TUser& user, const CString& name) const;
    bool GetUser(TUser& user, int index) const;
    int GetUserCount() const;
    void GetUserList(TStringArray& names) const;

    // The one comparison of a given password with an account's: the account is found by name
    // without regard to case, the password compares without regard to case. False when there is
    // no such account.
    bool CheckPassword(const CString& name, const CString& password) const;

    bool SetFilter(int group);
    void RemoveFilter();

    bool HasUsers() const;
    bool HasSetupUsers() const;
    bool HasDataUsers() const;

    static bool IsValidUserName(const CString& name);
    static bool IsValidPassword(const CString& password);
    static bool IsValidUserGroup(int group) { return group >= 0 && group < USER_GROUP_COUNT; }

    // The front-panel user.
    void Login(const TUser& user);
    void Logout();
    bool LoggedIn() const;
    TUser GetCurrentUser() const;

    // Logins on ports ("UI" is the front panel).
    void LoginPort(const CString& user, const CString& port);
    TTimeSpan LogoutPort(const CString& user, const CString& port);
    // Calls f with every login record, under the reader lock of the logins (f must not log in
    // or out).
    void ForEachLogin(const std::function<void(const TLoginPort&)>& f);

    // The users file and the older plain one.
    static const wchar_t* const FileName;
    static const wchar_t* const OldFileName;

protected:
    // With the list lock held; the account is good only while it is held.
    bool GetUserPtr(TUser*& user, const CString& name) const;

private:
    bool Load(const wchar_t* path, bool plain);
    // With the list lock held.
    bool Matches(const TUser& u) const;
    TUser* FindExact(const CString& name);
    void MarkChanged();
    void ClearLogins();

    mutable std::mutex m_ListLock;
    std::vector<TUser*> m_Users;
    bool m_bFilter = false;
    int m_nFilterGroup = 0;
    bool m_bChanged = false;
    uint64_t m_nChanges = 0;  // moves on with every change: a save knows whether it saved the last
    TUser m_CurrentUser;
    // One save at a time, so that an older list never replaces a newer one in the file.
    std::mutex m_SaveLock;
    TMapStringToPtr m_Logins;
    TRWLock m_LoginLock;
};

extern UTILS_API TUsers Users;

// ---- the users file as a remote login reads it ----
// Remote's logins read the file the main program keeps, never change it, and compare passwords
// with TUsers' own comparison. Each line is scanned as name|password|group|time-out[|rights]
// (name: blanks, letters, digits and ",.\/-"; the password also "#", a lone "#" being the
// empty password); the first line whose name and password match the typed ones wins, a line
// named "HAL" switches the built-in console account off, and a line with fewer than four fields
// ends the scan.
struct TUsersFileEntry {
    CString Name;
    int Group = 0;
    DWORD Timeout = 0;  // minutes
    DWORD Rights = 0;
};

enum class EUsersFileLogin {
    NoFile,    // neither the users file nor the older one exists: an open station
    NoEntry,   // a file that yields no account at all
    NoMatch,   // accounts, none with that name and password
    Matched,
};

struct TUsersFileLogin {
    EUsersFileLogin Result = EUsersFileLogin::NoFile;
    TUsersFileEntry Entry;         // the matching account
    bool ConsoleAccountOff = false; // a line named "HAL" came before the scan ended
};

// The file's bytes (encoded unless plain) scanned for the login.
UTILS_API TUsersFileLogin ScanUsersFile(const std::string& bytes, bool plain, const CString& name,
                                        const CString& password);
// The users file (the older plain one when it is missing) scanned for the login.
UTILS_API TUsersFileLogin FindUsersFileLogin(const CString& name, const CString& password);

// The stored (one-way) form of a password: the marker "--", then the salted hash of the
// password folded to upper case, each '$' of the hash written as '\'. The empty password stays
// empty.
UTILS_API CString HashUserPassword(const CString& password);
// The text has the complete stored form (the marker, a method the hash library knows, a salt
// and a hash of the method's exact length).
UTILS_API bool IsStoredUserPassword(const CString& text);
