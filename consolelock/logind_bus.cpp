// systemd-logind on the system bus for both the plain lock and the
// service: the seat's sessions' locked hint, and the plain lock's quiet way
// to the bus. Not the service (logind.cpp).
#include "consolelock/logind_bus.h"

#include "platform/messages.h"

void set_locked_hint(sd_bus* bus, bool locked)
{
    for_each_seat_session(bus, [&](const char* path) {
        bus_reply reply;
        int r = sd_bus_call_method(bus, LOGIND, path, LOGIND_SESSION, "SetLockedHint", &reply.error, nullptr, "b",
                                   static_cast<int>(locked));
        if (r < 0)
            say_error("cannot tell logind that %s is %s: %s", path, locked ? "locked" : "unlocked",
                      bus_reason(reply.error, r));
    });
}

bool reach_logind_quietly(bus_connection& connection)
{
    if (sd_bus_open_system(&connection.bus) < 0)
        return false;
    sd_bus_set_method_call_timeout(connection.bus, static_cast<std::uint64_t>(LOGIND_WAIT_MS) * 1000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = for_each_seat_session(connection.bus, [](const char*) {}, &error);
    sd_bus_error_free(&error);
    return r >= 0;
}

void hint_locked(const char*, void* hint)
{
    seat_hint& seat = *static_cast<seat_hint*>(hint);
    if (seat.bus == nullptr)
        return;
    set_locked_hint(seat.bus, true);
    seat.hinted = true;
}
