"""Makes a tree of empty files for the folder scan benchmark: about `entries` entries in about
entries/100 folders, up to six levels deep, with calendar and mailbox names in every letter case,
other files, and folders that the scan leaves out."""
import os
import random
import sys


def main(root, entries):
    rng = random.Random(7)
    folders_wanted = max(10, entries // 100)
    skipped_names = [".git", "node_modules", "Cache", "TMP", "temp", "LocalAppData", "AppData-Temp"]
    kept_names = ["AppData", "Windows", "Program Files", "mail", "archive", "2023", "projects"]
    folders = [root]
    os.makedirs(root, exist_ok=True)
    depth = {root: 0}
    while len(folders) < folders_wanted:
        parent = rng.choice(folders)
        if depth[parent] >= 6:
            continue
        if rng.random() < 0.08:
            name = rng.choice(skipped_names)
        elif rng.random() < 0.2:
            name = rng.choice(kept_names)
        else:
            name = "d%05d" % len(folders)
        path = os.path.join(parent, name)
        if path in depth:
            continue
        os.mkdir(path)
        depth[path] = depth[parent] + 1
        folders.append(path)
    extensions = ["ics", "ICS", "mbox", "Mbox", "mbx", "mb", "mailbox", "txt", "pdf", "eml", "jpg", "bak", "doc"]
    made = len(folders)
    i = 0
    while made < entries:
        folder = rng.choice(folders)
        ext = rng.choice(extensions)
        name = "f%07d.%s" % (i, ext)
        if rng.random() < 0.02:
            name = "notes.mbox.bak" if rng.random() < 0.5 else ".hidden%d.ics" % i
        open(os.path.join(folder, name), "wb").close()
        made += 1
        i += 1


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
