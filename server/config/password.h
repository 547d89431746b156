#pragma once

#include <string_view>

#include "server/config/config.h"
#include "server/utils/errors.h"

/// bcrypt cost of every new hash. Tests lower it; the program never does.
extern int passwordCost;

/// True when bcrypt verification of password against admin.Hash succeeds.
bool checkPassword(const configAdmin& admin, std::string_view password);

/// True when account (null for none) holds a usable bcrypt hash that password matches. An unknown
/// account or an unusable hash costs one bcrypt check at passwordCost all the same, against a
/// stand-in hash, so that the time a failed login takes does not tell which names exist.
bool verifyLogin(const configAdmin* account, std::string_view password);

/// Stores the bcrypt hash (version 2a, passwordCost) of password in admin.Hash.
errorValue newPassword(configAdmin& admin, std::string_view password);
