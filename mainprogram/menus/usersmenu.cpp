/*
 * Builds the front-panel menus that edit user accounts. TUsersMenu lists one TUserMenu per stored
 * account, then an "Add User" entry and a "Delete User" item, and builds that list anew each time
 * it is built. Each TUserMenu keeps eight properties behind its edit items and loads them from the
 * users store by index. When its menu is left with a name present and some item changed, it saves
 * them through Save. Save checks for name clashes and validity before storing, and then reloads
 * the password in its stored form. TUsersMenu::Run commits the users store when its menu ends and
 * reports a failed write.
 */
#include "mainprogram/menus/usersmenu.h"

#include "base/users/users.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"

// TimeoutTexts and TimeoutMinutes are parallel: the choice at index i shows TimeoutTexts[i] and
// stores TimeoutMinutes[i] minutes.
const wchar_t* const TUserMenu::TimeoutTexts[TIMEOUT_CHOICES] = {L"None",   L"1 min",  L"5 min",
                                                                 L"10 min", L"30 min", L"60 min"};
const int TUserMenu::TimeoutMinutes[TIMEOUT_CHOICES] = {0, 1, 5, 10, 30, 60};

// The loop starts at 1 because index 0 ("None", 0 minutes) is the fallback for any unmatched
// value; e.g. 5 gives 2, while 7 gives 0.
int TUserMenu::TimeoutIndex(unsigned long minutes) {
    for (int i = 1; i < TIMEOUT_CHOICES; ++i)
        if (static_cast<unsigned long>(TimeoutMinutes[i]) == minutes) return i;
    return 0;
}

// ---- TPasswordItem ----

EDisplayEvents TPasswordItem::EditProperty() {
    // A read-only item edits nothing and returns the no-event value 0.
    if (m_bReadOnly) return EDisplayEvents(0);
    CString text;
    EDisplayEvents answer = dorsel.EditString(text, L"Password", nullptr, true);
    // Any answer other than SET, such as a cancel, ends the edit with that event and leaves the
    // password unchanged.
    if (answer != SET) return answer;
    if (text.IsEmpty()) {
        // Nothing typed keeps the password; clearing it is asked for.
        if (m_Property.AsCString().IsEmpty()) return EDisplayEvents(0);
        answer = dorsel.YesNo(L"Clear password?");
        if (answer != SET) return answer;
        m_Property = CString();
        m_bChanged = true;
        return SET;
    }
    CString again;
    // The second entry must match the first exactly; on a mismatch the old password stays and the
    // event that ended the message is returned.
    answer = dorsel.EditString(again, L"Re-enter password", nullptr, true);
    if (answer != SET) return answer;
    if (again != text) return dorsel.Message(L"Passwords differ", L"Please try again");
    m_Property = text;
    m_bChanged = true;
    return SET;
}

// ---- TUserMenu ----

TUserMenu::TUserMenu(int userIndex) {
    // Create must run before Load, because Load sets the selections of the group and time-out
    // items that Create makes.
    Create();
    Load(userIndex);
    TUserMenu::UpdateText();
}

TUserMenu::TUserMenu() {
    Create();
    m_bAdd = true;
    m_Name = CString();
    m_Password = CString();
    // A new account defaults to the second offered group when there is one, else the first, and to
    // time-out choice 2, which is 5 minutes.
    m_pGroup->SetSelectionIdx(1 < static_cast<int>(m_GroupNumbers.size()) ? 1 : 0);
    m_pTimeout->SetSelectionIdx(2);
    m_AllowCommandLine = true;
    m_AllowBXP = false;
    m_AllowTCPIP = true;
    m_AllowUI = true;
    // Run saves only when some item reports a change, so clearing the flags here means an "Add
    // User" left untouched stores nothing.
    ClearChanged();
    TUserMenu::UpdateText();
}

TUserMenu::~TUserMenu() { RemoveItems(); }

void TUserMenu::Create() {
    m_Name.Init(L"", L"User name");
    m_Password.Init(L"", L"Password");
    m_Group.Init(L"", L"User group");
    m_Timeout.Init(L"", L"Timeout");
    // The four access-right properties get the same setup: each becomes a yes/no item that starts
    // at false, in the order of allowNames.
    TProperty* allow[] = {&m_AllowCommandLine, &m_AllowBXP, &m_AllowTCPIP, &m_AllowUI};
    const wchar_t* allowNames[] = {L"Allow Command Line", L"Allow BXP", L"Allow TCP/IP", L"Allow UI"};
    TStringArray groups;
    // Only groups with a non-empty name are offered, and m_GroupNumbers keeps each choice's group
    // number; e.g. when group 0 has no name, choice 0 stands for group 1.
    for (int g = 0; g < USER_GROUP_COUNT; ++g) {
        if (szUserGroups[g][0] == 0) continue;
        groups.push_back(szUserGroups[g]);
        m_GroupNumbers.push_back(g);
    }
    m_pName = new TEditProperty(m_Name);
    m_pPassword = new TPasswordItem(m_Password);
    m_pGroup = new TEditProperty(m_Group, groups);
    m_pTimeout = new TEditProperty(m_Timeout, TimeoutTexts, TIMEOUT_CHOICES);
    AddItem(*m_pName);
    AddItem(*m_pPassword);
    AddItem(*m_pGroup);
    AddItem(*m_pTimeout);
    for (int i = 0; i < 4; ++i) {
        allow[i]->Init(false, allowNames[i]);
        allow[i]->SetMetaType(TProperty::metaYesNo);
        auto* item = new TEditProperty(*allow[i]);
        m_Allow.push_back(item);
        AddItem(*item);
    }
    // The items are this menu's own, made once.
    SetBuildNeeded(false);
}

void TUserMenu::Load(int userIndex) {
    TUser user;
    Users.GetUser(user, userIndex);
    m_Name = user.GetName();
    m_Password = user.GetPassword();
    // A group that is not among the offered choices shows as choice 0.
    int choice = 0;
    for (size_t i = 0; i < m_GroupNumbers.size(); ++i)
        if (m_GroupNumbers[i] == user.GetUserGroup()) choice = static_cast<int>(i);
    m_pGroup->SetSelectionIdx(choice);
    // The stored time-out is kept apart because TimeoutIndex shows any unlisted value as "None".
    m_dwStoredTimeout = user.GetTimeoutInterval();
    m_pTimeout->SetSelectionIdx(TimeoutIndex(m_dwStoredTimeout));
    const DWORD rights = user.GetAccessRights();
    // Rights are stored as deny bits, so each Allow item is true when its bit is clear; e.g.
    // rights 5 (1|4) make Allow Command Line and Allow TCP/IP false.
    m_AllowCommandLine = (rights & USER_DENY_COMMAND_LINE) == 0;
    m_AllowBXP = (rights & USER_DENY_BXP) == 0;
    m_AllowTCPIP = (rights & USER_DENY_TCPIP) == 0;
    m_AllowUI = (rights & USER_DENY_UI) == 0;
    // Loading is not an edit, so it leaves no item marked as changed.
    ClearChanged();
}

bool TUserMenu::AnyChanged() {
    // Each item is cast to TEditProperty, which holds because Create adds only such items.
    for (TDisplayItem* item : m_Items)
        if (static_cast<TEditProperty*>(item)->IsChanged()) return true;
    return false;
}

void TUserMenu::ClearChanged() {
    for (TDisplayItem* item : m_Items) static_cast<TEditProperty*>(item)->ClearChanged();
}

void TUserMenu::UpdateText() {
    if (m_bAdd) {
        m_strName = L"Add User";
        m_strEndText = L"End Add User";
        m_strValue = L"Press SET to add";
    } else {
        m_strName = m_Name.AsCString();
        m_strEndText.Format(L"End User \"%s\"", m_strName);
        m_strValue = L"Press SET to edit";
    }
}

bool TUserMenu::Save(const CString& oldName, EDisplayEvents& answer) {
    answer = EDisplayEvents(0);
    const CString name = m_Name.AsCString();
    const CString password = m_Password.AsCString();
    TUser other;
    // A rename that changes only the letter case counts as the same account, so the account's own
    // record does not block it.
    const bool sameAccount = !m_bAdd && name.CompareNoCase(oldName) == 0;
    if (!sameAccount && Users.GetUser(other, name)) {
        answer = dorsel.Message(L"Name in use", L"Please try again");
        return false;
    }
    // A password already in stored form passes unchecked, so an edited account whose password was
    // left alone is accepted.
    if (!TUsers::IsValidUserName(name) || (!IsStoredUserPassword(password) && !TUsers::IsValidPassword(password))) {
        answer = dorsel.Message(L"Invalid user", L"Please try again");
        return false;
    }

    const int choice = m_pGroup->GetSelectionIdx();
    // A selection out of range falls back to group 1.
    const int group = choice >= 0 && choice < static_cast<int>(m_GroupNumbers.size()) ? m_GroupNumbers[choice] : 1;
    // E.g. a stored 15 minutes shows as "None": left untouched it stays 15, but choosing "None"
    // stores 0.
    const int timeoutIndex = m_pTimeout->GetSelectionIdx();
    // A time-out the choices do not offer stays unless the time-out was chosen anew.
    const DWORD timeout = m_pTimeout->IsChanged() || m_bAdd ? DWORD(TimeoutMinutes[timeoutIndex < 0 ? 0 : timeoutIndex])
                                                            : m_dwStoredTimeout;
    DWORD rights = 0;
    if (!m_AllowCommandLine.AsInteger()) rights |= USER_DENY_COMMAND_LINE;
    if (!m_AllowBXP.AsInteger()) rights |= USER_DENY_BXP;
    if (!m_AllowTCPIP.AsInteger()) rights |= USER_DENY_TCPIP;
    if (!m_AllowUI.AsInteger()) rights |= USER_DENY_UI;

    // The store can still refuse the account, and the same message is then shown.
    const bool stored = m_bAdd ? Users.Add(name, password, group, timeout, rights)
                               : Users.UpdateUser(oldName, name, password, group, timeout, rights);
    if (!stored) {
        answer = dorsel.Message(L"Invalid user", L"Please try again");
        return false;
    }
    // After its first save an added account behaves as an edited one, so later saves update it.
    m_bAdd = false;
    m_dwStoredTimeout = timeout;
    // The stored form of a new password from now on.
    TUser user;
    if (Users.GetUser(user, name)) m_Password = user.GetPassword();
    ClearChanged();
    UpdateText();
    return true;
}

EDisplayEvents TUserMenu::Run() {
    // The name held before editing identifies the stored record for UpdateUser; an account being
    // added has none.
    const CString oldName = m_bAdd ? CString() : m_Name.AsCString();
    const EDisplayEvents result = TDisplayMenu::Run();
    if (m_Name.AsCString().IsEmpty() || !AnyChanged()) return result;
    EDisplayEvents answer;
    // A refused add keeps the typed values; a refused edit reloads the stored account by finding
    // its old name in the unfiltered list.
    if (!Save(oldName, answer) && !m_bAdd) {
        // Refused: the menu shows the account as it is stored.
        TStringArray names;
        Users.RemoveFilter();
        Users.GetUserList(names);
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == oldName) Load(static_cast<int>(i));
        UpdateText();
    }
    // The menu's own ending event wins; otherwise the event that ended a refusal message is passed
    // through MenuAnswer.
    return result != 0 ? result : MenuAnswer(answer);
}

// ---- TUsersMenu ----

TUsersMenu::TUsersMenu() {
    SetTitle(L"Users");
    // With the filter removed, the count and the indexes cover every account, as BuildMenu and
    // TUserMenu(int) expect.
    Users.RemoveFilter();
    // The list is rebuilt on each entry, so it shows the accounts as they currently are.
    SetAlwaysBuild(true);
    TUsersMenu::UpdateText();
}

void TUsersMenu::UpdateText() {
    m_strName.Format(L"Users (%d)", Users.GetUserCount());
    m_strValue = L"Press SET to change";
}

void TUsersMenu::BuildMenu() {
    Users.RemoveFilter();
    const int count = Users.GetUserCount();
    for (int i = 0; i < count; ++i) AddItem(*new TUserMenu(i));
    AddItem(*new TUserMenu());
    m_pDelete = new TDisplayItem(L"Delete User", L"", L"Press SET to delete");
    AddItem(*m_pDelete);
}

void TUsersMenu::UpdateItem(int /*index*/) {
    // The "Add User" entry sits second to last, just before "Delete User".
    const int addIndex = GetItemCount() - 2;
    auto* added = dynamic_cast<TUserMenu*>(GetItem(addIndex));
    // The list changes only once that entry has stopped adding, which happens when its save
    // succeeded.
    if (!added || added->IsAdding()) return;
    // A user was just added: older entries of that name go, a new "Add User" follows it.
    const CString name = added->GetUserName();
    int at = addIndex;
    // Entries above it with the same name, ignoring case, are removed, and each removal moves the
    // added entry and the cursor up; e.g. added at 3 with a match at 1, it moves to 2 and the new
    // "Add User" goes in at 3.
    for (int i = addIndex - 1; i >= 0; --i) {
        if (GetItem(i)->m_strName.CompareNoCase(name) != 0) continue;
        RemoveItem(i);
        --at;
        if (m_nIndex > i) m_nIndex = m_nIndex - 1;
    }
    m_Items.insert(m_Items.begin() + at + 1, new TUserMenu());
    // A cursor past the added entry moves down so that it stays on the same item.
    if (m_nIndex > at) m_nIndex = m_nIndex + 1;
}

EDisplayEvents TUsersMenu::OnSetSubItem() {
    if (GetItem(m_nIndex) != m_pDelete) return TDisplayMenu::OnSetSubItem();
    TStringArray names;
    // The choices are the account entries only (all items but the last two), so a choice is also
    // that item's index.
    for (int i = 0; i < GetItemCount() - 2; ++i) names.push_back(GetItem(i)->m_strName);
    int choice = 0;
    EDisplayEvents answer = dorsel.EditSelection(names, choice, L"Select user:", false);
    if (answer != SET) return MenuAnswer(answer);
    CString question;
    question.Format(L"Delete %s?", names[static_cast<size_t>(choice)]);
    answer = dorsel.YesNo(question.GetString());
    if (answer != SET) return MenuAnswer(answer);
    // The account leaves the store at once, but the file is written only when the Users menu ends.
    Users.Remove(names[static_cast<size_t>(choice)]);
    RemoveItem(choice);
    // The cursor was on "Delete User", which has moved up by one.
    m_nIndex = m_nIndex - 1;
    UpdateText();
    return EDisplayEvents(0);
}

EDisplayEvents TUsersMenu::Run() {
    const EDisplayEvents result = TDisplayMenu::Run();
    // Commit runs on every exit, even after a cancel; the failure message's event is returned only
    // when the menu itself ended with none.
    if (!Users.Commit()) {
        const EDisplayEvents answer = dorsel.Message(L"Users file", L"write failed!");
        if (result == 0) return MenuAnswer(answer);
    }
    UpdateText();
    return result;
}
