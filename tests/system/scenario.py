# What every system test shares: the cached Debian image, the package built
# from the tree under test, a folder for photographs, and the skip that says
# why when qemu cannot run here.
import fcntl
import functools
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import machine as machine_module

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP_STATUS = 77  # ctest's SKIP_RETURN_CODE for these tests


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP_STATUS)


def build_folder():
    return os.environ.get("KORVANE_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")


def output_folder():
    """Where photographs and serial logs stay for a person to look at:
    build/system/ (never committed)."""
    folder = os.environ.get("KORVANE_SYSTEM_OUT") or os.path.join(build_folder(), "system")
    os.makedirs(folder, exist_ok=True)
    return folder


@functools.cache
def image():
    """The Debian machine's folder (tests/system/image.sh), built when its
    recipe changed."""
    if os.geteuid() != 0:
        skip("building the Debian image needs root (mmdebstrap writes a root tree)")
    for tool, package in (("mmdebstrap", "mmdebstrap"), ("mkfs.ext4", "e2fsprogs"),
                          ("qemu-system-x86_64", "qemu-system-x86"), ("qemu-img", "qemu-utils")):
        if shutil.which(tool) is None:
            skip(f"no {tool} (package {package})")
    print("Finding or building the Debian image (the first build takes minutes) ...", flush=True)
    made = subprocess.run([os.path.join(HERE, "image.sh")], stdout=subprocess.PIPE, text=True, check=True)
    return made.stdout.strip().splitlines()[-1]


def package(folder):
    """The Debian package of the tree under test, copied into folder. Made
    as scripts/package.sh makes it (packaging/make_package.cmake, in
    build/package, one test at a time), or by cpack from the build folder in
    a tree without that script."""
    source = os.path.join(HERE, "..", "..")
    make_package = os.path.join(source, "packaging", "make_package.cmake")
    if os.path.exists(make_package):
        made = os.path.join(build_folder(), "package")
        os.makedirs(made, exist_ok=True)
        with open(os.path.join(made, ".system-tests.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run([os.environ.get("KORVANE_CMAKE", "cmake"), f"-DSOURCE_DIR={source}",
                            f"-DPACKAGE_DIR={made}", "-P", make_package], check=True, stdout=subprocess.DEVNULL)
            debs = glob.glob(os.path.join(made, "korvane_*.deb"))
            for deb in debs:
                shutil.copy(deb, folder)
    else:
        subprocess.run([os.environ.get("KORVANE_CPACK", "cpack"), "-G", "DEB", "--config",
                        os.path.join(build_folder(), "CPackConfig.cmake"), "-B", folder],
                       check=True, stdout=subprocess.DEVNULL)
    debs = glob.glob(os.path.join(folder, "korvane_*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"no single package: {debs} in {folder}")
    return debs[0]


def package_drive(work):
    """An ext4 drive holding the package alone, to give a machine."""
    folder = os.path.join(work, "package")
    os.makedirs(folder)
    deb = package(folder)
    for leftover in os.listdir(folder):
        if os.path.join(folder, leftover) != deb:
            shutil.rmtree(os.path.join(folder, leftover), ignore_errors=True)
    return machine_module.data_drive(folder, os.path.join(work, "package.ext4")), os.path.basename(deb)


class booted(unittest.TestCase):
    """A test case whose tests share booted machines, in the order of their
    names (test_1_..., test_2_...), as one person would use them."""
    machine = None  # the first machine started
    machines = ()
    work = None

    @classmethod
    def boot(cls):
        """Called by main() before the tests run: boots the machine. A case
        that needs more (drives, a network, two machines) overrides it."""
        cls.start_machine()

    @classmethod
    def workspace(cls):
        """The run's own folder (sockets, disks), removed at the end."""
        if cls.work is None:
            cls.work = tempfile.mkdtemp(prefix="korvane-system-")
            cls.out = output_folder()
        return cls.work

    @classmethod
    def start_machine(cls, name="vm", **options):
        started = machine_module.machine(image(), cls.workspace(), name=name, **options)
        cls.machines = (*cls.machines, started)
        cls.machine = cls.machine or started
        started.start()
        return started

    @classmethod
    def finish(cls):
        for started in cls.machines:
            try:
                # The machine's journal beside its serial log, for a person to read.
                started.must("journalctl -b --no-pager -o short-monotonic | gzip >/run/kv-journal.gz", timeout=60)
                started.hold_file("/run/kv-journal.gz", os.path.join(cls.out, started.name + "-journal.txt.gz"))
            except Exception as reason:  # a machine that never started, or hangs
                print(f"no journal from the {started.name}: {reason}", flush=True)
            try:
                started.stop()
            finally:
                if os.path.exists(started.log_path):
                    shutil.copy(started.log_path, cls.out)
        cls.machines, cls.machine = (), None
        if cls.work is not None:
            shutil.rmtree(cls.work, ignore_errors=True)
            cls.work = None


def main(case):
    """Boots case's machine and runs its tests (unittest's options, such as
    -k, are passed on); exit status 77 (skip) with the reason when qemu
    cannot start."""
    try:
        try:
            image()  # root, the tools, the image: before anything is built
            case.boot()
        except machine_module.cannot_start as reason:
            skip(str(reason))
        result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    finally:
        case.finish()
    sys.exit(0 if result.wasSuccessful() else 1)
