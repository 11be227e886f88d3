#!/usr/bin/env bash
# Exports onto real FAT and exFAT file systems mounted through FUSE, as USB
# sticks are here: a name holding characters they refuse is written with "_"
# in their place; a job killed during its export leaves its partial file,
# which the next export into the folder removes while the partial file of a
# job still writing stays, and one whose folder is renamed meanwhile leaves
# none in it. Needs root, /dev/fuse, a loop device and the
# packages dosfstools, exfatprogs, exfat-fuse and fusefat; without any of
# them it is skipped (exit 77).
source "$(dirname "$0")/lib/checks.bash"
drv="$TESSMARIL_BUILD/tm-dispatch"

skip() { echo "stick_export: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "not root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for tool in mkfs.exfat mount.exfat-fuse mkfs.vfat fusefat losetup mountpoint; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

mounts=() loops=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/exfat" "$work/fat" "$work/src"
truncate -s 256M "$work/exfat.img" "$work/fat.img"
mkfs.exfat "$work/exfat.img" >/dev/null 2>&1 || skip "mkfs.exfat failed"
mkfs.vfat -F 32 "$work/fat.img" >/dev/null 2>&1 || skip "mkfs.vfat failed"
loop=$(losetup -f --show "$work/exfat.img" 2>/dev/null) || skip "no loop device"
loops+=("$loop")
mount.exfat-fuse "$loop" "$work/exfat" >/dev/null 2>&1 && mounts+=("$work/exfat") || skip "exFAT does not mount"
fusefat -o rw+ "$work/fat.img" "$work/fat" >/dev/null 2>&1 && mounts+=("$work/fat") || skip "FAT does not mount"
mountpoint -q "$work/exfat" && mountpoint -q "$work/fat" || skip "not mounted"

ffmpeg -v error -f lavfi -i "sine=f=440:d=10" -ar 48000 -ac 1 "$work/src/Interview 10:30?.wav"
ffmpeg -v error -f lavfi -i "sine=f=440:d=600" -ar 48000 -ac 1 "$work/src/long.wav"

# One job through the driver: its answer line.
job() { # input, folder, format
  printf '{"id":1,"cmd":"enhance_audio","args":{"req":{"inputPath":"%s","strength":0,"format":"%s","outputDir":"%s"},"channel":{"__channel":1}}}\n' \
    "$1" "$3" "$2" | "$drv" | grep -E '"(ok|err)"'
}

for fs in exfat fat; do
  dir="$work/$fs"
  in="$work/src/Interview 10:30?.wav"
  check_eq "$fs: refused characters" "$(job "$in" "$dir" wav)" \
    "{\"id\":1,\"ok\":{\"outputPath\":\"$dir/Interview 10_30__tessmaril.wav\"}}"
  check_eq "$fs: the next number" "$(job "$in" "$dir" flac | grep -o 'Interview[^"]*')" "Interview 10_30__tessmaril.flac"
  check_eq "$fs: again" "$(job "$in" "$dir" wav | grep -o 'Interview[^"]*')" "Interview 10_30__tessmaril (2).wav"

  # A job killed during its export; one still writing (stopped for the
  # while, its file open and locked) and another killed beside it; then a
  # job that exports into the folder meanwhile.
  check "$fs: leftovers" python3 - "$drv" "$work/src" "$dir" <<'PY'
import json, os, signal, subprocess, sys, time
drv, src, folder = sys.argv[1:4]
def request(name, fmt, out=folder):
    return json.dumps({"id": 1, "cmd": "enhance_audio", "args": {"req": {"inputPath": os.path.join(src, name),
                       "strength": 0, "format": fmt, "outputDir": out}, "channel": {"__channel": 1}}}) + "\n"
def exporting(name, fmt, out=folder):
    p = subprocess.Popen([drv], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    p.stdin.write(request(name, fmt, out))
    p.stdin.close()
    for line in p.stdout:
        if '"exporting"' in line:
            time.sleep(0.2)  # its partial file is made; ten minutes of M4A take seconds more
            return p
    sys.exit(f"{name}: no export")
def killed(name, fmt):
    p = exporting(name, fmt)
    p.kill()
    p.wait()
def parts():
    return sorted(n for n in os.listdir(folder) if n.endswith(".part"))
ok = True
def need(cond, what):
    global ok
    if not cond:
        print("  ", what, sorted(os.listdir(folder)))
        ok = False
killed("long.wav", "m4a")
need(parts() == ["long_tessmaril.m4a.tessmaril.part"], "the killed job's partial file stays")
live = exporting("long.wav", "m4a")  # removes the leftover, takes its name
live.send_signal(signal.SIGSTOP)
killed("long.wav", "m4a")  # the live job's file is kept: this one's is ".2"
need(parts() == ["long_tessmaril.m4a.tessmaril.2.part", "long_tessmaril.m4a.tessmaril.part"], "both partial files")
third = subprocess.run([drv], input=request("Interview 10:30?.wav", "wav"), capture_output=True, text=True)
need('"ok"' in third.stdout, "the third job: " + third.stdout)
need(parts() == ["long_tessmaril.m4a.tessmaril.part"], "the leftover removed, the live job's kept")
live.send_signal(signal.SIGCONT)
answer = live.stdout.read()
live.wait()
need('"ok":{"outputPath":"' + os.path.join(folder, "long_tessmaril.m4a") + '"' in answer, "the live job: " + answer)
need(parts() == [], "no partial file at the end")

# The output folder renamed while a job exports into it (stopped for the
# while): the job finishes in the folder it opened, and leaves no partial
# file there. Only where a renamed folder keeps its files (fusefat's lose
# them).
def renaming_keeps_files():
    os.mkdir(os.path.join(folder, "a"))
    open(os.path.join(folder, "a", "f"), "w").close()
    os.rename(os.path.join(folder, "a"), os.path.join(folder, "b"))
    kept = os.listdir(os.path.join(folder, "b")) == ["f"]
    subprocess.run(["rm", "-rf", os.path.join(folder, "b")])
    return kept
if renaming_keeps_files():
    before, after = os.path.join(folder, "before"), os.path.join(folder, "after")
    os.mkdir(before)
    moving = exporting("long.wav", "m4a", before)
    moving.send_signal(signal.SIGSTOP)
    need(any(n.endswith(".part") for n in os.listdir(before)), "the partial file before the rename")
    os.rename(before, after)
    moving.send_signal(signal.SIGCONT)
    answer = moving.stdout.read()
    moving.wait()
    need('"ok":{"outputPath":"' + os.path.join(after, "long_tessmaril.m4a") + '"' in answer, "the moved job: " + answer)
    need(sorted(os.listdir(after)) == ["long_tessmaril.m4a"], "the renamed folder: " + str(os.listdir(after)))
else:
    print("stick_export: a folder renamed here loses its files: that case is skipped")
sys.exit(0 if ok else 1)
PY
done

finish
