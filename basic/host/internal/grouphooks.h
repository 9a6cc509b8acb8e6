// The custom user groups of Basic programs (ADDGROUP): the login hook calls LOGIN_ + the group's
// name, the command hook COMMAND_ + the group's name, both on the manager's programs.
#pragma once
#include "base/users/users.h"
#include "basic/backend/builtins.h"
#include "platform/text/strings.h"

namespace basicgroups {

// LOGIN_group (command, user name): true when it ran without error and gave a true value.
bool BasicLoginHook(TUserGroup group, const wchar_t* command, const wchar_t* user);
// COMMAND_group (password, user name, command, reply) for a user whose password is the
// account's; the reply comes back from the fourth parameter, also after an error.
bool BasicCommandHook(TUserGroup group, const wchar_t* password, const wchar_t* user, const wchar_t* command,
                      CString& reply);

// ADDGROUP number, name, with commands.
void AddGroup(TBasicBuiltinFrame& f);

}  // namespace basicgroups
