#!/usr/bin/env bash
# The application installed the way a user installs it (cmake --install into
# a prefix whose name needs quoting): the layout, the program's run path and
# libraries, a moved prefix, the desktop entry and metainfo, the icons, the
# file types offered to file managers, the entry's Exec line for awkward
# prefixes, and then the real window (tests/e2e/installed_app.py).
source "$(dirname "$0")/lib/checks.bash"
prefix="$work/it's a prefix"
if ! cmake --install "$TESSMARIL_BUILD" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; exit 1
fi
entry="$prefix/share/applications/se.quibel.tessmaril.desktop"
export XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share"

for f in bin/tessmaril lib/libonnxruntime.so.1 share/applications/se.quibel.tessmaril.desktop \
         share/metainfo/se.quibel.tessmaril.metainfo.xml share/icons/hicolor/scalable/apps/se.quibel.tessmaril.svg; do
  check "installed: $f" test -f "$prefix/$f"
done
check "installed: share/tessmaril/" test -d "$prefix/share/tessmaril"

# The program finds its private libraries beside it, wherever the prefix is.
runpath=$(readelf -d "$prefix/bin/tessmaril" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
check_eq "run path" "$runpath" '$ORIGIN/../lib'
libs() { env -i ldd "$1/bin/tessmaril"; }
runtime() { libs "$1" | sed -n 's/.*libonnxruntime.so.1 => \(.*\) (.*/\1/p'; }
check_eq "ldd: nothing missing" "$(libs "$prefix" | grep -c 'not found')" 0
check_eq "ldd: the model runtime from the prefix" "$(runtime "$prefix")" "$prefix/bin/../lib/libonnxruntime.so.1"
check_eq "ldd: nothing from the build folder" "$(libs "$prefix" | grep -c "$TESSMARIL_BUILD")" 0
cp -a "$prefix" "$work/moved"
check_eq "moved: ldd" "$(runtime "$work/moved")" "$work/moved/bin/../lib/libonnxruntime.so.1"
check_eq "moved: runs" "$(env -i "$work/moved/bin/tessmaril" --version)" "Tessmaril 1.4.2"
rm -rf "$work/moved"

check "desktop-file-validate" desktop-file-validate "$entry"
quiet() { "$@" >"$work/out" 2>&1 || { cat "$work/out"; return 1; }; }
metainfo="$prefix/share/metainfo/se.quibel.tessmaril.metainfo.xml"
check "appstreamcli validate" quiet appstreamcli validate --no-net "$metainfo"

# The entry's icon in the sizes an icon theme looks for.
icon=$(sed -n 's/^Icon=//p' "$entry")
png_size() { # width x height from the PNG header
  /usr/bin/python3 - "$1" <<'EOF'
import struct, sys
print("%dx%d" % struct.unpack(">II", open(sys.argv[1], "rb").read(24)[16:]))
EOF
}
for size in 32 128 256; do
  check_eq "icon $size" "$(png_size "$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png")" "${size}x${size}"
done

# Every extension the page's file picker accepts has a type that the system
# knows and that lists the entry among the applications opening it.
exts=$(sed -n '/ACCEPTED_EXTENSIONS = \[/,/\]/p' "$TESSMARIL_SOURCE/ui/src/paths.ts" |
  sed -n "s/^ *'\([a-z0-9]*\)',*$/\1/p")
check "picker extensions read" test "$(echo "$exts" | wc -w)" -ge 10
for ext in $exts; do
  echo x >"$work/sample.$ext"
  type=$(gio info -a standard::fast-content-type "$work/sample.$ext" | sed -n 's/.*fast-content-type: //p')
  check "opens .$ext ($type)" grep -q 'se.quibel.tessmaril.desktop' <(gio mime "$type")
done

# The Exec line names the program under prefixes that need quoting and
# escaping; GLib's own parser must give the path back unchanged. (Left out:
# a "%" in the prefix, since GLib looks the program up before undoing the
# "%%" escape, and a backslash, which CMake cannot install under.)
cat >"$work/entry.cmake" <<'EOF'
include("${source}/packaging/desktop_entry.cmake")
install_desktop_entry("${source}/packaging/se.quibel.tessmaril.desktop.in" "${prefix}")
EOF
for odd in 'a b' "it's" 'dollar$HOME' 'quote"d' 'semi;colon' 'back`tick' 'plain'; do
  p="$work/exec/$odd"
  mkdir -p "$p/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"%s"\n' "$work/exec/argv" >"$p/bin/tessmaril"
  chmod +x "$p/bin/tessmaril"
  cmake -D "prefix=$p" -D "source=$TESSMARIL_SOURCE" -P "$work/entry.cmake" >/dev/null
  check "Exec under '$odd': valid" desktop-file-validate "$p/share/applications/se.quibel.tessmaril.desktop"
  rm -f "$work/exec/argv"
  gio launch "$p/share/applications/se.quibel.tessmaril.desktop" "$work/sample.wav"
  for _ in $(seq 50); do [ -s "$work/exec/argv" ] && break; sleep 0.1; done
  # GLib hands a local file over as its path (a URI would do as well).
  check_eq "Exec under '$odd': program and file" "$(sed 's|^file://||' "$work/exec/argv" 2>/dev/null)" \
    "$p/bin/tessmaril"$'\n'"$work/sample.wav"
done

timeout 600 xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  /usr/bin/python3 "$TESSMARIL_SOURCE/tests/e2e/installed_app.py" "$prefix" "$TESSMARIL_BUILD" 2>&1 |
  grep -v '^dbus-daemon\|^SpiRegistry'
check "the window" test "${PIPESTATUS[0]}" -eq 0

finish
