"""A FUSE mount for the benchmarks that need a file system answering as
they choose (root, or a user namespace's root, and /dev/fuse): a fresh
temporary folder holding the mount point "M"; the caller serves the
descriptor it is handed (or never does). The mount goes with the process
that made it, whatever happens.

    from fuse_mount import mount_fuse
    tmp, mnt, fuse, libc = mount_fuse("tessaron-late-share-", b"late")
"""
import atexit, ctypes, os, sys, tempfile


def mount_fuse(prefix, name):
    tmp = tempfile.mkdtemp(prefix=prefix)
    mnt = os.path.join(tmp, "M")
    os.mkdir(mnt)
    fuse = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = f"fd={fuse},rootmode=40000,user_id={os.getuid()},group_id={os.getgid()}"
    # MS_NOSUID | MS_NODEV
    if libc.mount(name, mnt.encode(), b"fuse", 2 | 4, opts.encode()) != 0:
        sys.exit("mount: " + os.strerror(ctypes.get_errno()))
    atexit.register(lambda: libc.umount2(mnt.encode(), 2))
    return tmp, mnt, fuse, libc
