// What a file's owner and DACL say for the rules of an elevated run, apart from where
// they were read: the system's Security (files.h) reads them from a handle and asks
// here, and a test asks here with ACLs of its own making, as wine keeps none.
//
// Every entry that may allow counts as allowing, whatever its form (plain, callback,
// object, callback object); an entry whose SID cannot be read stands for anyone; no
// denying entry takes a right away. The system's own SIDs are Administrators, SYSTEM
// and TrustedInstaller. Any thread may call these.
#pragma once

#include <windows.h>

#include "platform/file_primitives.h"

// The facts of a folder whose owner is |owner| (never null) and whose DACL is |dacl|
// (null: everyone may do everything): who besides the system may put names in it or
// take them out.
FolderFacts folder_facts_of(PSID owner, PACL dacl);

// Who may move or remove a name so owned and allowed, or for a |link| also rewrite its
// text: kSystemUser, one user, or kSeveralUsers.
UserId holder_of(PSID owner, PACL dacl, bool link);
