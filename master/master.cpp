// The master dialogue (master.h): the administrator's login, then one
// account named and its new password typed twice, each asked of the judge
// (judge.h). Not the judging or the edit (verdicts.cpp) and not the start
// (main.cpp, monitor.cpp).
#include "master/master.h"

#include <cstring>

#include "master/judge.h"
#include "platform/messages.h"
#include "store/list_format.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"

namespace {

// A name as read_line leaves it, in a buffer zeroed beforehand.
using name_buffer = char[USER_NAME_MAX + 1];

// Refuses a new password longer than a password can be, in those words:
// its first PASSWORD_MAX bytes would be set without a word (a character
// cut in half), or a second entry that goes on after the first one's would
// differ for no visible reason. The limit counts bytes, as the list stores
// them: the line says so, for a password of letters outside ASCII.
void say_too_long()
{
    print("\nPassword refused: a password has at most %d bytes (a character outside ASCII takes 2 to 4)\n",
          PASSWORD_MAX);
}

// Name and password until the judge admits the administrator (the first
// record, first attempts only; the judge counts them). Each check reads the
// list as it is now; one that could not be read is said by the judge.
administrator_answer log_in_administrator()
{
    name_buffer name{};
    password_buffer password{};
    for (;;) {
        print("login: ");
        read_line(name, USER_NAME_MAX);
        print("\n");
        read_password("Password: ", password);  // a longer one counts by its first PASSWORD_MAX bytes
        const administrator_answer answer = ask_administrator(name, password);
        explicit_bzero(password, sizeof password);
        if (answer.verdict == ADMINISTRATOR_ADMITTED)
            return answer;
        if (answer.verdict == ADMINISTRATOR_INCORRECT)
            print("Login incorrect\n");
    }
}

// Sets the password of the account named `target`, adding the account when
// no record holds the name: two entries, which the judge compares (the one
// rule, store/typed_twice.h, on the typed text) before it saves.
int set_account_password(name_buffer& target)
{
    print("\n");
    if (check_name(target, sizeof target).problem != NAME_SOUND) {
        print("Name refused: \";\" and control characters cannot be stored\n");
        return ask_unchanged();
    }

    password_buffer first{};
    password_buffer second{};
    int status = -1;
    if (!read_password("Password: ", first)) {
        say_too_long();
        status = ask_unchanged();
    }
    if (status < 0) {
        const target_verdict found = ask_target(target);  // the list as it is now
        if (found == TARGET_FULL) {
            print("User list full: no room for another user\n");
            status = ask_unchanged();
        } else if (found == TARGET_NEW) {
            print("Adding user\n");
        }
    }
    if (status < 0 && !read_password("Verify  : ", second)) {
        say_too_long();
        status = ask_unchanged();
    }
    if (status < 0)
        status = ask_change(target, first, second);
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return status;
}

}  // namespace

int run_master_dialogue(bool started_again)
{
    // 1. Nothing typed can end the program. A dialogue started again after
    //    one that ended shows the prompt alone.
    ignore_break();
    print(started_again ? "\n" : "\nKorvane Master Program V1.0\n\n");

    // 2. The administrator's login: the first record, first attempts only.
    const administrator_answer admitted = log_in_administrator();
    print("Welcome, last login %s\n", admitted.last_login);
    print("Currently: %s\n\n\n", admitted.now);

    // 3. One account's password; no name at all changes nothing but the
    //    list's attributes: sealed, read-only and hidden, as every run past
    //    the login leaves it.
    name_buffer target{};
    print("Modify: ");
    read_line(target, USER_NAME_MAX);
    if (target[0] == '\0')
        return ask_seal();
    return set_account_password(target);
}
