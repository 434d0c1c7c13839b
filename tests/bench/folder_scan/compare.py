"""Times the scan, find and fd on one tree and checks that the scan finds exactly what find finds."""
import statistics
import subprocess
import sys
import time

RUNS = 7


def find_command(tree):
    # The scan's rules in find's words: folders down to three levels below the tree (files at
    # depth 4 at most), the same folder names pruned, the extension after the last dot.
    prune = ["-name", ".*", "-o", "-iname", "tmp", "-o", "-iname", "temp", "-o", "-iname", "cache",
             "-o", "-iname", "node_modules", "-o", "(", "-iname", "*appdata*", "(", "-iname", "*local*",
             "-o", "-iname", "*temp*", ")", ")"]
    names = []
    for ext in ["ics", "mbox", "mbx", "mb", "mailbox"]:
        names += ["-iname", "*." + ext, "-o"]
    names = names[:-1]
    return ["find", tree, "-maxdepth", "4", "-mindepth", "1",
            "(", "-type", "d", "(", *prune, ")", "-prune", ")", "-o",
            "(", "-type", "f", "(", *names, ")", "!", "(", "-name", ".*", "!", "-name", ".*.*", ")", "-print", ")"]


def fd_command(tree):
    cmd = ["fdfind", "-HI", "--max-depth", "4", "-t", "f"]
    for ext in ["ics", "mbox", "mbx", "mb", "mailbox"]:
        cmd += ["-e", ext]
    for name in [".*", "[Tt][Mm][Pp]", "[Tt][Ee][Mm][Pp]", "[Cc][Aa][Cc][Hh][Ee]", "node_modules",
                 "*[Aa][Pp][Pp][Dd][Aa][Tt][Aa]*[Ll][Oo][Cc][Aa][Ll]*",
                 "*[Ll][Oo][Cc][Aa][Ll]*[Aa][Pp][Pp][Dd][Aa][Tt][Aa]*",
                 "*[Aa][Pp][Pp][Dd][Aa][Tt][Aa]*[Tt][Ee][Mm][Pp]*",
                 "*[Tt][Ee][Mm][Pp]*[Aa][Pp][Pp][Dd][Aa][Tt][Aa]*"]:
        cmd += ["-E", name]
    return cmd + [".", tree]


def timed(cmd):
    times = []
    out = b""
    for _ in range(RUNS):
        start = time.perf_counter()
        out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True).stdout
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def main(bench, tree, size):
    subprocess.run(["find", tree, "-maxdepth", "8"], stdout=subprocess.DEVNULL, check=True)  # warm the caches
    scan_time, _ = timed([bench, tree])
    find_time, find_out = timed(find_command(tree))
    fd_time, fd_out = timed(fd_command(tree))
    scan_paths = set(subprocess.run([bench, tree, "--print"], stdout=subprocess.PIPE, check=True).stdout.split(b"\n"))
    find_paths = set(find_out.split(b"\n"))
    fd_paths = set(fd_out.split(b"\n"))
    scan_paths.discard(b"")
    find_paths.discard(b"")
    fd_paths.discard(b"")
    print(f"tree of {size} entries: {len(find_paths)} files match")
    print(f"  scan   median {scan_time * 1000:8.1f} ms")
    print(f"  find   median {find_time * 1000:8.1f} ms   (scan/find {scan_time / find_time:.2f})")
    print(f"  fdfind median {fd_time * 1000:8.1f} ms   (scan/fd   {scan_time / fd_time:.2f}; fd found {len(fd_paths)})")
    same = scan_paths == find_paths
    print(f"  scan and find found the same paths: {same}")
    if not same:
        print("  only scan:", sorted(scan_paths - find_paths)[:5])
        print("  only find:", sorted(find_paths - scan_paths)[:5])
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
