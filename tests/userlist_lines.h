// Lines of a user list for the tests of the checker and of the userlist
// commands.
#pragma once

#include <string>

#include "test_drive.h"

namespace userlist_lines {

inline const std::string TIME = "Mon Jan 02 03:04:05 2026";
inline const std::string ANN_FORM = stored_form("ann", "annpass");
inline const std::string BOB_FORM = stored_form("bob", "bobpass");
inline const std::string ANN = "ann;" + ANN_FORM + ";" + TIME + "\r\n";
inline const std::string BOB = "bob;" + BOB_FORM + ";\r\n";

}  // namespace userlist_lines
