// The lock's end of the pipe its logins report into (admission/admission_report.h):
// each attempt a login counts, so that the lock keeps the count in its record
// and hands it to the next login it starts; and who was admitted. Not the
// logins themselves (logins.h) nor the auth log (lock_log.h).
#pragma once

// The pipe: its write end is handed to every login through the environment
// (KORVANE_ADMISSION_FD), the read end stays with the lock, which a report
// wakes as a login's end does (SIGCHLD, which the lock waits for). Closed
// when it goes.
struct login_reports {
    int read_end = -1;
    int write_end = -1;
    char admitted[64] = {};  // the name the admission report gave, "" before one
    login_reports();
    ~login_reports();
    login_reports(const login_reports&) = delete;
    login_reports& operator=(const login_reports&) = delete;
};

// Reads every report waiting, without waiting for more: `attempts` becomes
// the largest count reported (a count only grows: a report lost or out of
// date changes nothing), `reports.admitted` the admitted name. True when
// `attempts` grew.
bool take_reports(login_reports& reports, int& attempts);
