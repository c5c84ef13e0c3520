#!/usr/bin/env python3
"""Trees for the sync-client tests.

  synctree.py gen DIR [FILES] [BIG_BYTES]
      fills DIR with a fixed pseudo-random tree: nested folders (one empty),
      FILES small files (default 300, 0 to 8 KiB) whose names hold blanks,
      "&", "#", "%" and non-ASCII letters, one file of BIG_BYTES (default
      9,000,000; 0 for none), modification times spread over past years.
  synctree.py flat DIR COUNT SIZE
      COUNT files of SIZE bytes each directly in DIR (distinct contents).
  synctree.py compare A B [C ...]
      whether the trees are equal: the same folders and files, file bytes and
      modification times in whole seconds. A sync client's own files at the
      top (".sync_*", ".nextcloudsync.log", ".owncloudsync.log") are left
      out. Prints every difference and exits 1 when there is one.
"""
import hashlib
import os
import random
import sys

CLIENT_FILES = (".sync_", "._sync_", ".nextcloudsync.log", ".owncloudsync.log")

FOLDERS = [
    "Docs & Notes",
    "Docs & Notes/100% done",
    "Docs & Notes/100% done/deeper still",
    "hash#tag",
    "Grüße",
    "Grüße/Ünïcødé ñ",
    "日本語のフォルダ",
    "a b/c d/e f/g h",
    "empty folder",
]

STEMS = ["note", "R&D", "50% off", "tag #", "café", "Straße", "ünïcødé", "写真", "plain", "a+b=c"]
EXTS = [".txt", ".md", ".bin", ".csv", ""]


def gen(root, files=300, big=9_000_000):
    rnd = random.Random(20240607)
    # Folders that hold files (the empty one stays empty).
    holders = [""] + [f for f in FOLDERS if f != "empty folder"]
    for f in FOLDERS:
        os.makedirs(os.path.join(root, f), exist_ok=True)
    for i in range(files):
        folder = holders[i % len(holders)]
        name = "%s %d%s" % (STEMS[i % len(STEMS)], i, EXTS[i % len(EXTS)])
        size = 0 if i == 7 else rnd.randrange(1, 8192)
        write(os.path.join(root, folder, name), rnd.randbytes(size), rnd)
    if big:
        write(os.path.join(root, "Grüße", "big & #9 100%.bin"), rnd.randbytes(big), rnd)


def write(path, data, rnd):
    with open(path, "wb") as f:
        f.write(data)
    t = rnd.randrange(1_420_070_400, 1_704_067_200)  # 2015 to 2024
    os.utime(path, (t, t))


def flat(root, count, size):
    os.makedirs(root, exist_ok=True)
    for i in range(count):
        seed = hashlib.sha256(b"%d" % i).digest()
        data = (seed * (size // len(seed) + 1))[:size]
        with open(os.path.join(root, "file-%05d.dat" % i), "wb") as f:
            f.write(data)


def scan(root):
    """Map of relative path -> ("d",) or ("f", size, mtime seconds, sha1)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        rel_dir = "" if rel_dir == "." else rel_dir
        for d in dirnames:
            out[os.path.join(rel_dir, d)] = ("d",)
        for f in filenames:
            if not rel_dir and f.startswith(CLIENT_FILES):
                continue
            p = os.path.join(dirpath, f)
            st = os.lstat(p)
            with open(p, "rb") as fh:
                digest = hashlib.sha1(fh.read()).hexdigest()
            out[os.path.join(rel_dir, f)] = ("f", st.st_size, int(st.st_mtime), digest)
    return out


def compare(roots):
    first = scan(roots[0])
    bad = 0
    for other in roots[1:]:
        second = scan(other)
        for p in sorted(first.keys() | second.keys()):
            a, b = first.get(p), second.get(p)
            if a == b:
                continue
            bad += 1
            if bad <= 20:
                print("differs: %r: %s %r, %s %r" % (p, roots[0], a, other, b))
    if bad:
        print("%d differences" % bad)
        return 1
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "gen":
        gen(argv[1], *(int(a) for a in argv[2:4]))
        return 0
    if len(argv) == 4 and argv[0] == "flat":
        flat(argv[1], int(argv[2]), int(argv[3]))
        return 0
    if len(argv) >= 3 and argv[0] == "compare":
        return compare(argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
