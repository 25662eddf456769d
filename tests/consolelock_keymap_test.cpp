// The keymap while the console lock holds: which actions it takes off
// (a table of the kernel's actions), the entries it keeps to put back, and
// on this machine's consoles the keymap changed while locked and given back
// entry for entry after, however the lock ends.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock/keymap.h"
#include "consolelock_fixture.h"

#include <linux/keyboard.h>  // after <sys/wait.h>: its <linux/wait.h> names P_ALL too

namespace consolelock_e2e {
namespace {

struct action_case {
    const char* name;
    unsigned short value;
    bool beyond;  // taken off the keymap while locked
};

const action_case ACTIONS[] = {
    // What people type at the prompt stays.
    {"a letter", K(KT_LATIN, 'a'), false},
    {"a letter CapsLock acts on", K(KT_LETTER, 'a'), false},
    {"a letter above 0x7f (e acute)", K(KT_LATIN, 0xe9), false},
    {"a Unicode letter (Unicode mode)", 0xf000 ^ 0x0439, false},
    {"Meta_a", K(KT_META, 'a'), false},
    {"a dead key", K(KT_DEAD, 0), false},
    {"a dead key of the second kind", K(KT_DEAD2, 0), false},
    {"AltGr", K(KT_SHIFT, KG_ALTGR), false},
    {"Shift", K(KT_SHIFT, KG_SHIFT), false},
    {"Compose", K_COMPOSE, false},
    {"Return", K_ENTER, false},
    {"Caps_Lock", K_CAPS, false},
    {"Num_Lock", K_NUM, false},
    {"Scroll_Backward", K_SCROLLBACK, false},
    {"F1's string", K_F1, false},
    {"a cursor key", K(KT_CUR, 0), false},
    {"a keypad key", K(KT_PAD, 0), false},
    {"nothing (K_HOLE)", K_HOLE, false},
    // What acts beyond the console goes.
    {"Console_1", K(KT_CONS, 0), true},
    {"Console_12", K(KT_CONS, 11), true},
    {"Console_63", K(KT_CONS, 62), true},
    {"Incr_Console", K_INCRCONSOLE, true},
    {"Decr_Console", K_DECRCONSOLE, true},
    {"Last_Console", K_CONS, true},
    {"Spawn_Console (KeyboardSignal)", K_SPAWNCONSOLE, true},
    {"Boot (Ctrl+Alt+Del)", K_BOOT, true},
    {"SAK", K_SAK, true},
    {"Show_Registers", K_SH_REGS, true},
    {"Show_Memory", K_SH_MEM, true},
    {"Show_State", K_SH_STAT, true},
    {"Break", K_BREAK, true},
};

TEST(keymap_actions, those_that_act_beyond_the_console_and_no_other)
{
    for (const action_case& c : ACTIONS)
        EXPECT_EQ(acts_beyond_the_console(c.value), c.beyond) << c.name;
}

// A keymap of tables 0 (plain) and 8 (Alt), the others not in use.
std::unique_ptr<kernel_keymap> small_map()
{
    auto map = std::make_unique<kernel_keymap>();
    for (int table = 0; table < KEYMAP_TABLES; ++table) {
        map->in_use[table] = table == 0 || table == 8;
        for (int key = 0; key < KEYMAP_KEYS; ++key)
            map->value[table][key] = K(KT_LATIN, 'a');
    }
    return map;
}

TEST(keymap_entries, listed_as_they_were_once_each_in_tables_in_use)
{
    auto map = small_map();
    map->value[0][59] = K_SAK;
    map->value[8][59] = K(KT_CONS, 0);
    map->value[8][105] = K_DECRCONSOLE;
    map->value[4][111] = K_BOOT;  // a table not in use: the kernel has no such entry
    keymap_entry kept[4] = {{8, 59, K(KT_CONS, 0)}};  // kept already, by a lock taken over
    ASSERT_EQ(harmful_entries(*map, kept, 1, 4), 3);
    EXPECT_TRUE(kept[1].table == 0 && kept[1].key == 59 && kept[1].value == K_SAK);
    EXPECT_TRUE(kept[2].table == 8 && kept[2].key == 105 && kept[2].value == K_DECRCONSOLE);

    // More than the room: none of it is locked.
    EXPECT_EQ(harmful_entries(*map, kept, 1, 2), -1);
    map->value[0][59] = K(KT_LATIN, 'a');
    map->value[8][105] = K(KT_LATIN, 'a');
    EXPECT_EQ(harmful_entries(*map, kept, 0, 4), 1);
}

// ---- On this machine's consoles ------------------------------------------------------------

struct keymap_end_case {
    const char* what;
    bool taken_over;  // killed with SIGKILL while locked, and taken over by the next start
};

const keymap_end_case KEYMAP_ENDS[] = {
    {"an_admission", false},
    {"a_takeover_s_admission", true},
};

void PrintTo(const keymap_end_case& c, std::ostream* out) { *out << c.what; }

class keymap_lock : public logged_lock, public testing::WithParamInterface<keymap_end_case> {};

TEST_P(keymap_lock, holds_no_console_action_while_locked_and_is_given_back_entry_for_entry)
{
    planted_keys planted(control);
    ASSERT_TRUE(planted.planted_all) << "cannot bind the test's keys: " << std::strerror(errno);
    const std::vector<unsigned short> before = kernel_entries(control);

    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    std::vector<unsigned short> locked = kernel_entries(control);
    auto expect_harmless = [&](const std::vector<unsigned short>& now) {
        int taken_off = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (acts_beyond_the_console(before[i])) {
                EXPECT_EQ(now[i], K_HOLE) << "table " << i / KEYMAP_KEYS << " key " << i % KEYMAP_KEYS;
                ++taken_off;
            } else {
                EXPECT_EQ(now[i], before[i]) << "table " << i / KEYMAP_KEYS << " key " << i % KEYMAP_KEYS;
            }
        }
        EXPECT_GE(taken_off, 6);
    };
    expect_harmless(locked);
    EXPECT_EQ(locked[254], K(KT_LATIN, 'q'));

    if (GetParam().taken_over) {
        kill_lock_and_watcher();
        ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
        std::vector<pid_t> orphan = processes_on(lock);
        run({});
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<pid_t> now = processes_on(lock);
                return now.size() == 1 && now != orphan && before_cursor(lock) == "login: ";
            },
            EVENT_LIMIT_MS))
            << program->screen;
        expect_harmless(kernel_entries(control));
    }
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    EXPECT_EQ(kernel_entries(control), before) << "the keymap was not given back entry for entry";
}

INSTANTIATE_TEST_SUITE_P(cases, keymap_lock, testing::ValuesIn(KEYMAP_ENDS), case_name{});

// A key bound to Boot while locked (a process on another console may load
// a keymap) is taken off within moments too, and given back with the rest.
TEST_F(logged_lock, a_keymap_loaded_while_locked_is_made_harmless_too)
{
    struct kbentry entry {0, 247, 0};
    ASSERT_EQ(ioctl(control, KDGKBENT, &entry), 0);
    struct key_back {
        int control;
        struct kbentry before;
        ~key_back() { ioctl(control, KDSKBENT, &before); }
    } back{control, entry};
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    entry.kb_value = K_BOOT;
    ASSERT_EQ(ioctl(control, KDSKBENT, &entry), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            struct kbentry now {0, 247, 0};
            return ioctl(control, KDGKBENT, &now) == 0 && now.kb_value == K_HOLE;
        },
        EVENT_LIMIT_MS))
        << "Boot stayed on the keymap while locked";
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    struct kbentry after {0, 247, 0};
    ASSERT_EQ(ioctl(control, KDGKBENT, &after), 0);
    EXPECT_EQ(after.kb_value, K_BOOT) << "the keymap as loaded not given back";
}

}  // namespace
}  // namespace consolelock_e2e
