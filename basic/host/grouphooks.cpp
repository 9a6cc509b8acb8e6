// ADDGROUP and the hooks it gives the user management: a custom user group named by a program,
// whose logins LOGIN_group decides and whose commands COMMAND_group answers.
#include "basic/host/internal/grouphooks.h"

#include "base/services/customgroups.h"
#include "basic/backend/errors.h"
#include "basic/host/basic.h"
#include "basic/backend/runtime.h"

namespace basicgroups {

namespace {

constexpr int kFirstNumber = 1;
constexpr int kLastNumber = 20;

CString GroupName(TUserGroup group) {
    if (group < 0 || group >= USER_GROUP_COUNT) return CString();
    return CString(szUserGroups[group]);
}

// Calls prefix + the group's name with the texts as parameters 1 to n; true when it ran without
// error and gave a true value. Parameter n comes back in last.
bool CallGroupFunction(const wchar_t* prefix, TUserGroup group, std::initializer_list<const wchar_t*> texts,
                       CString* last = nullptr) {
    TBasicValue locals;
    locals.SetArray();
    int i = 1;
    for (const wchar_t* t : texts) locals.Element(i++)->SetString(CString(t ? t : L""));
    int error = 0;
    TBasic::GetRuntime().CallFunction(error, CString(prefix) + GroupName(group), locals, TTime::GetCurrentTime());
    if (last) *last = locals.ElementRef(i - 1).Deref().ToText();
    return error == BASIC_ERR_OK && locals.ElementRef(0).Deref().IsTrue();
}

}  // namespace

bool BasicLoginHook(TUserGroup group, const wchar_t* command, const wchar_t* user) {
    return CallGroupFunction(L"LOGIN_", group, {command, user});
}

bool BasicCommandHook(TUserGroup group, const wchar_t* password, const wchar_t* user, const wchar_t* command,
                      CString& reply) {
    // The user management hands the password on unchecked: only the account's own runs a
    // command of the group.
    if (!user || !Users.CheckPassword(user, password ? password : L"")) return false;
    const CString in = reply;
    return CallGroupFunction(L"COMMAND_", group, {password, user, command, static_cast<LPCTSTR>(in)}, &reply);
}

void AddGroup(TBasicBuiltinFrame& f) {
    const int number = f.ArgInteger(0);
    if (number < kFirstNumber || number > kLastNumber) {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    const TUserGroup group = number + 1;
    const CString name = f.ArgText(1);
    const bool hooks = !name.IsEmpty();
    if (AddCustomGroup(group, name, hooks ? &BasicLoginHook : nullptr) && f.IsTrue(2))
        AddCustomCommandParserV2(group, hooks ? &BasicCommandHook : nullptr);
    f.SetError(BASIC_ERR_OK);
}

}  // namespace basicgroups
