// Calls into the list's folder made in a process of their own
// (platform/abandonable.h), shared by the store's units; never used outside
// store/.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "platform/abandonable.h"
#include "platform/monotonic.h"
#include "store/config.h"

// A call into the list's folder is made in a process of its own
// (platform/abandonable.h): an NFS client retries a call inside it, in a
// sleep no signal but a fatal one ends, for as long as its server does not
// answer (a restart's grace period is about 90 s), and a FUSE server keeps
// its caller for as long as it holds the request. The caller waits until a
// deadline, says the server is not answering and goes on to its end; the
// process is left behind. What the work uses is its own: a duplicate of the
// folder's descriptor (the one descriptor its process keeps) and its own
// names; what it finds comes back in its answer. (An edit,
// store/list_edit.h, is a work of its own kind: it holds the lock itself.)
struct folder_work : abandonable_work {
    int folder = -1;
    ~folder_work() override
    {
        if (folder >= 0)
            ::close(folder);
    }
    // Takes a duplicate of `folder_fd`; false (errno) when the system has
    // no descriptor left.
    bool take(int folder_fd)
    {
        folder = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
        return folder >= 0;
    }
    int descriptor_used() const override { return folder; }
};

// The deadline LIST_ANSWER_WAIT_MS from now.
inline long long answer_deadline() { return now_us() + LIST_ANSWER_WAIT_MS * 1000LL; }
