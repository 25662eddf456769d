// Which keymap entries act beyond the lock's console, and the kernel's
// keymap read and written entry by entry (KDGKBENT, KDSKBENT). Not when the
// lock does it (consolelock.cpp).
#include "consolelock/keymap.h"

#include <linux/kd.h>
#include <linux/keyboard.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

// The special actions (KT_SPEC) that act beyond the console.
constexpr unsigned short BEYOND[] = {
    K_SH_REGS, K_SH_MEM,  K_SH_STAT,     K_BREAK,       K_CONS,          // dumps, Break, Last_Console
    K_BOOT,    K_SAK,     K_DECRCONSOLE, K_INCRCONSOLE, K_SPAWNCONSOLE,  // Boot, SAK, switches, KeyboardSignal
};

}  // namespace

bool acts_beyond_the_console(unsigned short value)
{
    // Every console-switch action Console_N has type KT_CONS, so the type alone matches them all;
    // the special actions in BEYOND are matched by their whole value.
    if (KTYP(value) == KT_CONS)
        return true;
    for (unsigned short beyond : BEYOND)
        if (value == beyond)
            return true;
    return false;
}

int harmful_entries(const kernel_keymap& map, keymap_entry* kept, int kept_now, int room)
{
    // Counting from kept_now appends after the entries already kept, so a pass over a keymap
    // loaded later adds only what is new.
    int count = kept_now;
    for (int table = 0; table < KEYMAP_TABLES; ++table) {
        if (!map.in_use[table])
            continue;
        for (int key = 0; key < KEYMAP_KEYS; ++key) {
            if (!acts_beyond_the_console(map.value[table][key]))
                continue;
            bool listed = false;
            // Only entries from earlier calls are searched: within one pass each table and key is
            // visited once.
            for (int i = 0; i < kept_now && !listed; ++i)
                listed = kept[i].table == table && kept[i].key == key;
            if (listed)
                continue;
            // Full: returns -1, though the entries added before this one stay written in `kept`.
            if (count == room)
                return -1;
            kept[count++] = {static_cast<unsigned char>(table), static_cast<unsigned char>(key),
                             map.value[table][key]};
        }
    }
    return count;
}

bool read_keymap(int control, kernel_keymap& map)
{
    for (int table = 0; table < KEYMAP_TABLES; ++table) {
        map.in_use[table] = false;
        for (int key = 0; key < KEYMAP_KEYS; ++key) {
            struct kbentry entry {static_cast<unsigned char>(table), static_cast<unsigned char>(key), 0};
            if (ioctl(control, KDGKBENT, &entry) != 0)
                return false;
            // The kernel answers K_NOSUCHMAP at key 0 of a table it has not allocated; that table
            // stays out of use and its values unset.
            if (key == 0 && entry.kb_value == K_NOSUCHMAP)
                break;  // a table not in use
            map.in_use[table] = true;
            map.value[table][key] = entry.kb_value;
        }
    }
    return true;
}

bool write_keymap_entries(int control, const keymap_entry* entries, int count, bool harmless)
{
    bool all = true;
    int error = 0;
    for (int i = 0; i < count; ++i) {
        struct kbentry entry {entries[i].table, entries[i].key,
                              harmless ? static_cast<unsigned short>(K_HOLE) : entries[i].value};
        // Only the first refusal's errno is kept; the loop goes on writing the remaining entries.
        if (ioctl(control, KDSKBENT, &entry) != 0 && all) {
            all = false;
            error = errno;
        }
    }
    // Zero when every write succeeded.
    errno = error;
    return all;
}
