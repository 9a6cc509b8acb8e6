// The Users menu of Station Setup: one entry per account, "Add User" and "Delete User". A user's
// menu edits name, password, group, login time-out and the four access rights; leaving it saves
// the account when something was changed, and leaving the Users menu writes the users file.
//
// Passwords are entered masked and twice; an empty entry keeps the stored password, which is
// cleared only on "Clear password?". An account is never lost to a refused rename: the new name is
// checked first, and one that another user has is refused.
#pragma once
#include <vector>

#include "frontpanel/displaymenu.h"
#include "frontpanel/editproperty.h"
#include "setup/property.h"

// Access-right bits: a set bit denies.
constexpr unsigned long USER_DENY_COMMAND_LINE = 1;
constexpr unsigned long USER_DENY_BXP = 2;
constexpr unsigned long USER_DENY_TCPIP = 4;
constexpr unsigned long USER_DENY_UI = 8;

// The password item: masked, typed twice, an empty entry keeps the password.
class TPasswordItem : public TEditProperty {
public:
    explicit TPasswordItem(TProperty& property) : TEditProperty(property) { SetMasked(true); }

protected:
    EDisplayEvents EditProperty() override;
};

class TUserMenu : public TDisplayMenu {
public:
    static constexpr int TIMEOUT_CHOICES = 6;
    static const wchar_t* const TimeoutTexts[TIMEOUT_CHOICES];
    static const int TimeoutMinutes[TIMEOUT_CHOICES];
    // The choice a stored time-out shows as ("None" for any other).
    static int TimeoutIndex(unsigned long minutes);

    // The index-th account.
    explicit TUserMenu(int userIndex);
    // "Add User".
    TUserMenu();
    ~TUserMenu() override;

    void UpdateText() override;
    EDisplayEvents Run() override;
    bool IsAdding() const { return m_bAdd; }
    CString GetUserName() const { return m_Name.AsCString(); }

private:
    void Create();
    void Load(int userIndex);
    bool AnyChanged();
    void ClearChanged();
    // Validates and stores; false when refused, with the event that ended the refusal's message.
    bool Save(const CString& oldName, EDisplayEvents& answer);

    TProperty m_Name;
    TProperty m_Password;
    TProperty m_Group;
    TProperty m_Timeout;
    TProperty m_AllowCommandLine;
    TProperty m_AllowBXP;
    TProperty m_AllowTCPIP;
    TProperty m_AllowUI;
    TEditProperty* m_pName = nullptr;
    TPasswordItem* m_pPassword = nullptr;
    TEditProperty* m_pGroup = nullptr;
    TEditProperty* m_pTimeout = nullptr;
    std::vector<TEditProperty*> m_Allow;
    std::vector<int> m_GroupNumbers;  // the group of each choice
    bool m_bAdd = false;
    unsigned long m_dwStoredTimeout = 5;
};

class TUsersMenu : public TDisplayMenu {
public:
    TUsersMenu();

    void UpdateText() override;
    EDisplayEvents Run() override;
    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

private:
    TDisplayItem* m_pDelete = nullptr;
};
