// Writes the demo user list: one administrator, "demo" with the password
// "korvane", on drive C (the demo script points it at a folder of its own).
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "store/scramble.h"
#include "store/user_list.h"

int main()
{
    static const char DEMO_NAME[] = "demo";
    static const char DEMO_PASSWORD[] = "korvane";

    user_table table{};
    user_record& demo = table.records[table.count++];
    std::strcpy(demo.name, DEMO_NAME);
    char password[PASSWORD_LENGTH + 1] = {};
    std::strcpy(password, DEMO_PASSWORD);
    char name[NAME_MAX + 1] = {};
    std::strcpy(name, DEMO_NAME);
    scramble_password(password, name);
    std::strcpy(demo.password, password);

    native_path_buffer path;
    native_path(USER_LIST_PATH, path);
    clear_read_only(USER_LIST_PATH);
    if (!save_user_list(table, NO_UPDATE)) {
        std::fprintf(stderr, "demo_list: cannot write %s\n", path);
        return 1;
    }
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
    std::printf("Demo user list: %s\nLog in as \"%s\" with the password \"%s\".\n", path, DEMO_NAME,
                DEMO_PASSWORD);
    return 0;
}
