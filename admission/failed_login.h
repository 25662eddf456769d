// The words of a refused login in the auth log (platform/auth_log.h), and
// of the lockout that follows too many: the same for login and master. Not
// the counting (the dialogues').
#pragma once

// A refused attempt, numbered in this run: the typed name only when
// `is_account` (people type their password at the name prompt), else
// UNKNOWN; and, at `lockout_attempt`, that the lockout begins.
void log_failed_login(int attempt, int lockout_attempt, const char* name, bool is_account);
