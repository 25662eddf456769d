// systemd-logind on the system bus, as both the plain lock and the service
// (--logind) use it: the connection, the sessions of the seat, and their
// locked hint. Not the service's requests and inhibitor (logind.cpp).
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/console_guards.h"

inline const char* const LOGIND = "org.freedesktop.login1";
inline const char* const LOGIND_PATH = "/org/freedesktop/login1";
inline const char* const LOGIND_MANAGER = "org.freedesktop.login1.Manager";
inline const char* const LOGIND_SESSION = "org.freedesktop.login1.Session";

// The connection to the system bus.
struct bus_connection : guard {
    sd_bus* bus = nullptr;
    ~bus_connection() { sd_bus_flush_close_unref(bus); }
};

// An answer from the bus, and its error.
struct bus_reply : guard {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~bus_reply()
    {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

// The reason an error of the bus gives, or the error number's.
inline const char* bus_reason(const sd_bus_error& error, int r)
{
    return error.message != nullptr ? error.message : std::strerror(-r);
}

// Calls `visit(path)` for every session of LOCK_SEAT; logind answering is
// what proves it is there. Returns sd-bus's result, `error` its error.
template <typename Visit>
int for_each_seat_session(sd_bus* bus, Visit visit, sd_bus_error* error = nullptr)
{
    bus_reply reply;
    int r = sd_bus_call_method(bus, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "ListSessions",
                               error != nullptr ? error : &reply.error, &reply.message, "");
    if (r < 0)
        return r;
    if ((r = sd_bus_message_enter_container(reply.message, 'a', "(susso)")) < 0)
        return r;
    const char* id = nullptr;
    std::uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    while ((r = sd_bus_message_read(reply.message, "(susso)", &id, &uid, &user, &seat, &path)) > 0)
        if (std::strcmp(seat, LOCK_SEAT) == 0)
            visit(path);
    return r;
}

// Tells logind whether the sessions of the seat are locked (LockedHint,
// which root may set on any session); a refusal is said, the lock holds.
void set_locked_hint(sd_bus* bus, bool locked);

// The plain lock's way to logind: the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set) with logind answering on it within LOGIND_WAIT_MS. False, with
// nothing said, where there is none: the lock goes on without the hint.
bool reach_logind_quietly(bus_connection& connection);

// The locked hint of the seat's sessions for the plain lock: set once
// every console is locked (`hint_locked`, a lock_hook's `locked`), cleared
// after the lock by the guard.
struct seat_hint : guard {
    sd_bus* bus = nullptr;
    bool hinted = false;
    ~seat_hint()
    {
        if (hinted)
            set_locked_hint(bus, false);
    }
};
void hint_locked(const char* console, void* hint);
