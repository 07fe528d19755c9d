"""What the benchmarks of the real window share: asset packages made once with deterministic content, the loopback
HTTPS server that serves them (castwell_https_serve, the project's own), the catalog record that installs one, and
the processes' figures read from /proc. Used by bench_window_install.py and bench_window_views.py."""

import hashlib
import math
import os
import random
import subprocess
import zipfile
import zlib

ITEM_ID = "bench-window-assets"
VERSION = "1.0.0"
EVENT = "install-task-updated"
MiB = 1024 * 1024
GENERATOR = "g3"  # changes when the content below changes, so that cached packages are made again


# ---- the packages

def text_corpus():
    """4 MiB of text-like content (an object file's vertex lines) that deflate keeps about two fifths of."""
    rng = random.Random(7)
    lines = []
    size = 0
    while size < 4 * MiB:
        line = "v %.4f %.4f %.4f\nvt %.3f %.3f\n" % (rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(0, 90),
                                                     rng.random(), rng.random())
        lines.append(line)
        size += len(line)
    return "".join(lines).encode("ascii")


def package_entries(files, package_bytes, text_ratio):
    """Names, kinds and sizes: many small files, fewer medium ones, a tenth large ones, scaled to the package;
    `text_ratio` is what deflate keeps of the text-like content."""
    rng = random.Random(files * 31 + package_bytes)
    entries = []
    estimate = 0.0
    for i in range(files):
        pick = rng.randrange(100)
        low, high = (1e3, 32e3) if pick < 55 else (32e3, 256e3) if pick < 90 else (256e3, 2e6)
        size = low * math.pow(high / low, rng.random())
        text = rng.randrange(10) < 6
        folder, extension = ("scenes", ".obj") if text else ("textures", ".jpg")
        entries.append([f"BenchAssets/{folder}/set{i // 100}/item{i}{extension}", text, size])
        estimate += size * text_ratio if text else size
    # Each entry costs its two headers and its name twice besides its data.
    overhead = sum(76 + 2 * len(name) for name, _, _ in entries)
    scale = (package_bytes - overhead) / estimate
    for entry in entries:
        entry[2] = max(1, int(entry[2] * scale))
    return entries


def make_package(path, files, package_bytes):
    corpus = text_corpus()
    text_ratio = len(zlib.compress(corpus[:MiB], 6)) / MiB
    part = path + ".part"
    with zipfile.ZipFile(part, "w") as archive:
        for i, (name, text, size) in enumerate(package_entries(files, package_bytes, text_ratio)):
            if text:
                start = (i * 7919) % len(corpus)
                data = (f"# item {i}\n".encode("ascii") + (corpus[start:] + corpus) * (size // len(corpus) + 1))[:size]
                archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED, 6)
            else:
                data = random.Random(i).randbytes(size)
                archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, zipfile.ZIP_STORED)
    os.replace(part, path)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            digest.update(chunk)
    return digest.hexdigest()


# ---- processes

def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(pid, field):
    return int(proc_status(pid)[field].split()[0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class Server:
    """castwell_https_serve over the folder `root`; the files named in `paced` ("/name.zip") are sent in pieces of
    64 KiB that let_go lets go."""

    PIECE = 64 * 1024

    def __init__(self, program, root, paced=()):
        argv = [program, root] + [f"--paced={path}" for path in paced]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2:
            raise RuntimeError(f"{program} did not start")
        self.port, self.ca_file = int(line[0]), line[1]

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def let_go(self, pieces):
        self.proc.stdin.write(f"{pieces}\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def asset_item(url, sha256, size, item_id=ITEM_ID, install_name="BenchAssets"):
    """The catalog record of an asset package served at `url`, as the page sends it to start_install."""
    return {
        "id": item_id, "name": "基准素材包", "kind": "asset", "format": "zip_asset", "host": "photoshop",
        "delivery": "direct", "version": VERSION,
        "min_photoshop_year": None, "max_photoshop_year": None, "min_sketchup_year": None, "max_sketchup_year": None,
        "min_3dsmax_year": None, "max_3dsmax_year": None,
        "download_url": url, "sha256": sha256, "size_bytes": size, "install_name": install_name,
        "external_url": None, "legacy_install_name": None, "coming_soon": False, "description": "基准",
        "preview_url": None, "latest_manifest_url": None, "latest_release": None,
    }
